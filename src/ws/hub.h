#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/bounded_queue.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "net/http_server.h"
#include "ws/message.h"

namespace tamo::ws {

class Client;
class FanOut;
class Hub;

// A snapshot sequence: call it with a visitor; the walk stops as soon as the
// visitor returns false.
template <class T>
using Seq = std::function<void(const std::function<bool(const T&)>&)>;

// Claims carried by an authenticated connection.
using Claims = std::map<std::string, json::Value>;

struct AuthResult {
  bool Valid = false;
  std::string UserID;
  ws::Claims Claims;
  tamo::Error Error;
};

// Decides whether a connection request may join the hub. Called on the HTTP
// request thread.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual AuthResult Authenticate(const net::Request& request) = 0;
};

struct HubConfig {
  std::chrono::nanoseconds HeartbeatInterval = std::chrono::seconds(30);
  std::chrono::nanoseconds PongTimeout = std::chrono::seconds(60);
  std::chrono::nanoseconds WriteTimeout = std::chrono::seconds(10);
  // Both run on the hub loop's thread; they must not join or leave the hub.
  std::function<void(const std::shared_ptr<Client>&)> OnConnect;
  std::function<void(const std::shared_ptr<Client>&)> OnDisconnect;
  std::shared_ptr<ws::Authenticator> Authenticator;
  std::function<void(const net::Request&, const AuthResult&)> OnAuthFailure;
};

struct HubStats {
  int64_t Clients = 0;
  int64_t Channels = 0;
};
// {"clients":N,"channels":M}
json::Value ToJSON(const HubStats& s);

inline constexpr size_t kQueueCapacity = 256;

// Channel-based publish/subscribe for WebSocket clients. One loop (Run) owns
// joining, leaving and broadcast fan-out; every other operation may be called
// from any thread, and no publisher ever waits for a client.
class Hub : public std::enable_shared_from_this<Hub> {
 public:
  // Use NewHub / NewHubWithConfig.
  explicit Hub(HubConfig config);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // The hub loop; returns when `ctx` ends, after closing every client's queue.
  void Run(const Context& ctx);

  void Subscribe(const std::shared_ptr<Client>& client, const std::string& channel);
  void Unsubscribe(const std::shared_ptr<Client>& client, const std::string& channel);

  // To every client, through the loop. "broadcast channel full" when 256 wait.
  Error Broadcast(Message message);
  // Directly to the channel's current subscribers; a full queue skips that client.
  Error SendToChannel(const std::string& channel, Message message);
  Error SendProcessOutput(const std::string& process_id, const std::string& output);
  Error SendProcessStatus(const std::string& process_id, const std::string& status,
                          int64_t exit_code);
  Error SendError(const std::string& text);
  Error SendEvent(const std::string& event, json::Value data);

  int ClientCount() const;
  int ChannelCount() const;
  int ChannelSubscriberCount(const std::string& channel) const;
  HubStats Stats() const;
  Seq<std::shared_ptr<Client>> AllClients() const;
  Seq<std::string> AllChannels() const;

  // HTTP handler that authenticates, upgrades and hands one WebSocket client
  // in for joining; the client's reader and writer start once it has joined.
  // It blocks for the handshake, so it runs on a worker thread.
  void HandleWebSocket(const net::Request& request, net::Response& response);
  net::Handler Handler();

  // Hands `client` to the loop for joining and waits until it has joined and
  // OnConnect has run.
  // Before the loop first runs this waits for it; once the loop has stopped it
  // fails at once with "ws: hub is not running".
  Error Register(const std::shared_ptr<Client>& client);
  // The same without waiting: `joined` runs with the outcome once the client
  // has joined (on the loop's thread, after OnConnect) or the loop has stopped.
  void RegisterThen(const std::shared_ptr<Client>& client, std::function<void(Error)> joined);
  // Hands `client` to the loop for leaving and waits until it has left. Once
  // the loop has stopped there is nothing to leave, so it returns at once.
  void Unregister(const std::shared_ptr<Client>& client);
  // The same without waiting: `then` runs once the client has left, on the
  // loop's thread (or at once, on this one, when the loop has stopped).
  void UnregisterThen(const std::shared_ptr<Client>& client, std::function<void()> then);

  const HubConfig& Config() const { return config_; }

 private:
  struct Handoff {
    std::shared_ptr<Client> client;
    bool done = false;
    // Set for a leave nobody waits for: the loop runs it once the client has
    // left (or the hub has stopped) and frees the hand-off.
    std::function<void()> then;
    // The same for a join: called with the outcome.
    std::function<void(Error)> joined;
  };
  void finishUnwaited(Handoff& h);

  void join(const std::shared_ptr<Client>& c);
  void leave(const std::shared_ptr<Client>& c);
  // Hands waiting broadcasts to the fan-out, as many as it has room for.
  void fanOut();
  // The clients whose queue was full at a broadcast leave on a later turn.
  void evictLater(std::vector<std::shared_ptr<Client>> full);
  void stop();
  void wakeLoop();

  const HubConfig config_;

  // Guards clients_ and channels_.
  mutable std::shared_mutex mu_;
  std::unordered_set<std::shared_ptr<Client>> clients_;
  std::unordered_map<std::string, std::unordered_set<std::shared_ptr<Client>>> channels_;

  BoundedQueue<Bytes> broadcast_{kQueueCapacity};
  // The loop's own: the joined clients in shards for broadcasting.
  std::unique_ptr<FanOut> fan_;

  // The loop's inbox: pending hand-offs and clients that overflowed during a
  // broadcast and must leave.
  std::mutex loop_mu_;
  std::condition_variable loop_cv_;
  std::condition_variable handoff_cv_;
  std::deque<Handoff*> register_;
  std::deque<Handoff*> unregister_;
  std::deque<std::shared_ptr<Client>> evict_;
  bool running_ = false;
  bool stopped_ = false;
};

std::shared_ptr<Hub> NewHub();
// Non-positive durations in `config` are replaced by the defaults.
std::shared_ptr<Hub> NewHubWithConfig(HubConfig config);

}  // namespace tamo::ws
