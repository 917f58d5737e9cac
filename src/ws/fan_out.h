#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "ws/message.h"

namespace tamo::ws {

class Client;
class FanOutShard;

// The hub's joined clients split into shards for broadcast fan-out, so that the
// hub loop hands a message to each shard once instead of putting it on every
// client's queue itself. A shard holds the clients whose connections run on
// one I/O context and is served on that context's thread, next to their
// writers; a shard puts each batch of messages waiting for it on each of its
// clients' queues with one put per client. Clients without a connection (fed
// in-process) are served at once, on the loop's own thread.
//
// Every member function is called on the hub loop's thread; the callbacks are
// called on I/O threads.
class FanOut {
 public:
  // Messages a shard may have waiting before the loop holds the next one back.
  static constexpr size_t kWindow = 64;

  using Clients = std::vector<std::shared_ptr<Client>>;
  struct Callbacks {
    // Clients whose queue had no room for a message.
    std::function<void(Clients)> full;
    // A shard that held the loop back has room again.
    std::function<void()> room;
  };
  explicit FanOut(Callbacks callbacks);
  ~FanOut();
  FanOut(const FanOut&) = delete;
  FanOut& operator=(const FanOut&) = delete;

  void Add(const std::shared_ptr<Client>& c);
  void Remove(const std::shared_ptr<Client>& c);
  // False while some shard has kWindow messages waiting: Send must wait.
  bool HasRoom() const;
  // Returns the in-process clients whose queue had no room for `msg`; the
  // others are reported through Callbacks::full.
  Clients Send(const Bytes& msg);
  // Forgets every client (the hub has stopped).
  void Clear();

 private:
  std::shared_ptr<FanOutShard> shardFor(const Client& c);

  const std::shared_ptr<const Callbacks> callbacks_;
  // The in-process clients.
  Clients local_;
  // A shard for each I/O context with joined clients, by the context's address.
  std::unordered_map<const void*, std::shared_ptr<FanOutShard>> shards_;
};

}  // namespace tamo::ws
