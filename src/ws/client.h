#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "ws/hub.h"
#include "ws/message.h"
#include "ws/send_queue.h"

namespace tamo::net {
class WebSocketConn;
}

namespace tamo::ws {

class FanOutShard;

// One WebSocket connection joined to a hub. Its reader applies the client's
// subscribe, unsubscribe and ping messages; its writer sends what the hub
// queues, packing every waiting message into one frame, and pings the peer.
// Both run on the connection's strand as coroutines (the writer only while it
// has something to write): a client costs no thread.
class Client : public std::enable_shared_from_this<Client> {
 public:
  // `conn` may be null for a client that is fed and drained in-process.
  Client(std::weak_ptr<Hub> hub, std::shared_ptr<net::WebSocketConn> conn, std::string user_id = {},
         std::optional<ws::Claims> claims = {});

  // From the authenticator; empty / absent when the hub has none.
  const std::string& UserID() const { return user_id_; }
  const std::optional<ws::Claims>& Claims() const { return claims_; }

  // Snapshot of the subscribed channel names, in no particular order.
  std::vector<std::string> Subscriptions() const;
  Seq<std::string> AllSubscriptions() const;

  // Leaves the hub (waiting for its loop), then closes the connection.
  Error Close();

  // Encoded messages waiting for the writer; the hub fills it without waiting
  // and only the hub loop closes it.
  SendQueue& Queue() { return send_; }

  // The state the connection's reader and writer share; internal to them.
  struct Pumps;

 private:
  friend class Hub;
  friend class FanOut;
  friend class FanOutShard;

  // Ties the queue to the writer; before the client is shared.
  void prepare();
  void start(std::shared_ptr<Hub> hub);
  boost::asio::awaitable<void> readPump(std::shared_ptr<Hub> hub, std::shared_ptr<Pumps> pumps);
  // Writes until there is nothing to write, then leaves a wait behind that
  // starts it again.
  boost::asio::awaitable<void> writePump(std::shared_ptr<Hub> hub, std::shared_ptr<Pumps> pumps);
  void startWriter(std::shared_ptr<Hub> hub, std::shared_ptr<Pumps> pumps);

  const std::weak_ptr<Hub> hub_;
  const std::shared_ptr<net::WebSocketConn> conn_;
  SendQueue send_{kQueueCapacity};
  std::shared_ptr<Pumps> pumps_;
  std::set<std::string> subscriptions_;
  mutable std::shared_mutex mu_;  // guards subscriptions_
  const std::string user_id_;
  const std::optional<ws::Claims> claims_;
  // Where the hub's fan-out keeps it: its shard (none for an in-process
  // client), set on the loop's thread, and its place there, which only the
  // shard's own work touches.
  std::shared_ptr<FanOutShard> fan_shard_;
  size_t fan_slot_ = 0;
};

}  // namespace tamo::ws
