// The network side of hub clients: the connection handler and each client's
// reader and writer tasks.

#include <boost/url/parse.hpp>

#include <vector>

#include "net/http_server.h"
#include "net/websocket.h"
#include "ws/client.h"
#include "ws/hub.h"
#include "ws/task.h"

namespace tamo::ws {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadLimit = 65536;
constexpr size_t kBufferBytes = 1024;

bool equalAsciiFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Accepts requests without an Origin header (not from a browser) and those whose
// Origin names the host and port the request was sent to.
bool sameOrigin(const net::Request& r) {
  if (!r.headers.Has("Origin")) return true;
  // The view parsed below points into this string, which must outlive it.
  const std::string origin = r.headers.Get("Origin");
  auto u = boost::urls::parse_uri_reference(origin);
  if (!u) return false;
  return equalAsciiFold(u->encoded_host_and_port(), r.host);
}

}  // namespace

void Hub::HandleWebSocket(const net::Request& request, net::Response& response) {
  AuthResult auth;
  if (config_.Authenticator) {
    auth = config_.Authenticator->Authenticate(request);
    if (!auth.Valid) {
      if (config_.OnAuthFailure) config_.OnAuthFailure(request, auth);
      net::PlainError(response, "Unauthorised", 401);
      return;
    }
  }

  net::UpgradeOptions opts;
  opts.check_origin = sameOrigin;
  opts.read_buffer_size = kBufferBytes;
  opts.write_buffer_size = kBufferBytes;
  auto conn = request.UpgradeWebSocket(opts, response);
  if (!conn) return;  // the upgrade has answered the request

  std::shared_ptr<Client> client;
  if (config_.Authenticator) {
    client = std::make_shared<Client>(weak_from_this(), *conn, std::move(auth.UserID),
                                      std::move(auth.Claims));
  } else {
    client = std::make_shared<Client>(weak_from_this(), *conn);
  }
  if (Register(client)) {
    // The loop has stopped: a late connection is answered with its close.
    (*conn)->SetWriteDeadline(Clock::now() + config_.WriteTimeout);
    (void)(*conn)->WriteClose();
    (void)(*conn)->Close();
    return;
  }
  client->start();
}

net::Handler Hub::Handler() {
  return [hub = shared_from_this()](const net::Request& req, net::Response& resp) {
    hub->HandleWebSocket(req, resp);
  };
}

void Client::start() {
  auto hub = hub_.lock();
  if (!hub) {
    (void)conn_->Close();
    return;
  }
  auto self = shared_from_this();
  if (StartTask([self, hub] { self->writePump(hub); }, StackSize::kSmall)) {
    hub->Unregister(self);
    (void)conn_->Close();
    return;
  }
  if (StartTask([self, hub] { self->readPump(hub); }, StackSize::kJson)) {
    // Leaving closes the queue, which ends the writer.
    hub->Unregister(self);
    (void)conn_->Close();
  }
}

Error Client::Close() {
  if (auto hub = hub_.lock()) hub->Unregister(shared_from_this());
  if (!conn_) return {};
  return conn_->Close();
}

void Client::readPump(std::shared_ptr<Hub> hub) {
  const auto pong_timeout = std::chrono::duration_cast<Clock::duration>(hub->Config().PongTimeout);
  conn_->SetReadLimit(kReadLimit);
  conn_->SetReadDeadline(Clock::now() + pong_timeout);
  // The handler belongs to the connection, so a plain pointer cannot dangle.
  net::WebSocketConn* conn = conn_.get();
  conn_->SetPongHandler([conn, pong_timeout](std::string_view) {
    conn->SetReadDeadline(Clock::now() + pong_timeout);
  });

  auto self = shared_from_this();
  for (;;) {
    auto in = conn_->ReadMessage();
    if (!in) break;
    auto msg = Decode(in->data);
    if (!msg) continue;
    const bool named = msg->Data && msg->Data->is_string();
    if (msg->Type == kSubscribe) {
      if (named) hub->Subscribe(self, std::string(msg->Data->get_string()));
    } else if (msg->Type == kUnsubscribe) {
      if (named) hub->Unsubscribe(self, std::string(msg->Data->get_string()));
    } else if (msg->Type == kPing) {
      Message pong;
      pong.Type = std::string(kPong);
      pong.Timestamp = std::chrono::system_clock::now();
      auto bytes = Encode(pong);
      // Waits for room, unless the writer is gone and nobody would make any.
      if (bytes && !writer_done_.load()) {
        (void)send_.Send(std::make_shared<const std::string>(std::move(*bytes)));
      }
    }
  }
  hub->Unregister(self);
  (void)conn_->Close();
}

void Client::writePump(std::shared_ptr<Hub> hub) {
  const auto& cfg = hub->Config();
  const auto interval = std::chrono::duration_cast<Clock::duration>(cfg.HeartbeatInterval);
  const auto write_timeout = std::chrono::duration_cast<Clock::duration>(cfg.WriteTimeout);
  auto next_tick = Clock::now() + interval;
  std::vector<Bytes> batch;
  std::vector<std::string_view> pieces;
  for (;;) {
    auto now = Clock::now();
    if (now >= next_tick) {
      conn_->SetWriteDeadline(now + write_timeout);
      if (conn_->WritePing()) break;
      // Like a ticker, skip the ticks missed while busy.
      while (next_tick <= now) next_tick += interval;
      continue;
    }
    auto first = send_.ReceiveFor(next_tick - now);
    if (!first) {
      if (send_.Closed() && send_.Size() == 0) {
        conn_->SetWriteDeadline(Clock::now() + write_timeout);
        (void)conn_->WriteClose();
        break;
      }
      continue;
    }
    conn_->SetWriteDeadline(Clock::now() + write_timeout);
    batch.clear();
    batch.push_back(std::move(*first));
    // Everything waiting now goes into this frame, one message per line.
    for (size_t n = send_.Size(); n > 0; --n) {
      auto next = send_.TryReceive();
      if (!next) break;
      batch.push_back(std::move(*next));
    }
    pieces.clear();
    for (const auto& b : batch) {
      if (!pieces.empty()) pieces.emplace_back("\n");
      pieces.emplace_back(*b);
    }
    if (conn_->WriteText(pieces)) break;
  }
  writer_done_.store(true);
  // Frees a reader that may be waiting for room for its pong reply.
  while (send_.TryReceive()) {
  }
  (void)conn_->Close();
}

}  // namespace tamo::ws
