#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/bounded_queue.h"
#include "base/error.h"
#include "ws/hub.h"
#include "ws/message.h"

namespace tamo::net {
class WebSocketConn;
}

namespace tamo::ws {

// One WebSocket connection joined to a hub. Its reader applies the client's
// subscribe, unsubscribe and ping messages; its writer sends what the hub
// queues, packing every waiting message into one frame.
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
  BoundedQueue<Bytes>& Queue() { return send_; }

 private:
  friend class Hub;

  void start();
  void readPump(std::shared_ptr<Hub> hub);
  void writePump(std::shared_ptr<Hub> hub);

  const std::weak_ptr<Hub> hub_;
  const std::shared_ptr<net::WebSocketConn> conn_;
  BoundedQueue<Bytes> send_{kQueueCapacity};
  std::set<std::string> subscriptions_;
  mutable std::shared_mutex mu_;  // guards subscriptions_
  const std::string user_id_;
  const std::optional<ws::Claims> claims_;
  // Set by the writer on its way out so that a pong reply never waits for a
  // queue nobody drains any more.
  std::atomic<bool> writer_done_{false};
};

}  // namespace tamo::ws
