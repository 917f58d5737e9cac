#include "ws/client.h"

#include <mutex>

namespace tamo::ws {

Client::Client(std::weak_ptr<Hub> hub, std::shared_ptr<net::WebSocketConn> conn,
               std::string user_id, std::optional<ws::Claims> claims)
    : hub_(std::move(hub)),
      conn_(std::move(conn)),
      user_id_(std::move(user_id)),
      claims_(std::move(claims)) {}

std::vector<std::string> Client::Subscriptions() const {
  std::shared_lock lk(mu_);
  return {subscriptions_.begin(), subscriptions_.end()};
}

Seq<std::string> Client::AllSubscriptions() const {
  auto snapshot = std::make_shared<std::vector<std::string>>(Subscriptions());
  return [snapshot](const std::function<bool(const std::string&)>& visit) {
    for (const auto& name : *snapshot) {
      if (!visit(name)) return;
    }
  };
}

}  // namespace tamo::ws
