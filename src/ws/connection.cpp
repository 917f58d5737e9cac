// The network side of hub clients: the connection handler and each client's
// reader and writer, two coroutines on the connection's strand.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <vector>

#include "net/http_server.h"
#include "net/websocket.h"
#include "ws/client.h"
#include "ws/hub.h"
#include "ws/wake.h"

// GCC 12 pairs Asio's coroutine-frame allocator wrongly with its own delete
// and warns; the frames are allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamo::ws {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadLimit = 65536;
constexpr size_t kBufferBytes = 1024;
constexpr size_t kKeptFrameBytes = 16 << 10;
// How long after its last write the writer stays a coroutine, waiting for more.
constexpr auto kBusyGrace = std::chrono::seconds(1);
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

}  // namespace

// What the two coroutines share; touched only on the connection's strand.
struct Client::Pumps {
  explicit Pumps(const asio::any_io_executor& ex) : wake(ex), room(ex) {}
  // The idle writer is no coroutine, only a wait on `wake` for a message or
  // its next heartbeat (due at `next_tick`); a put onto the queue or its close
  // cancels the wait, and the writer starts again.
  asio::steady_timer wake;
  Clock::time_point next_tick{};
  // The reader waits on `room` for space for a pong reply.
  asio::steady_timer room;
  bool reader_waiting = false;
  bool writer_done = false;
};

namespace {

void wakeNow(const std::shared_ptr<Client::Pumps>& p) {
  p->wake.cancel();
  // A close also frees a reader waiting for room.
  p->room.cancel();
}

// The wake-ups a WakeScope on this thread gathers, while `t_gathering`.
thread_local bool t_gathering = false;
thread_local std::vector<std::shared_ptr<Client::Pumps>> t_gathered;

// Wakes writers on behalf of threads outside the I/O runtime (the hub loop,
// publishers). Handing a wake-up to an idle I/O thread costs a system call, so
// wake-ups that pile up while one is on its way travel together: the first
// carries the batch to an I/O thread, which passes each on as a continuation
// of its own work.
class WakeBatch {
 public:
  // Never destroyed: I/O threads that outlive the program's static objects
  // (a runtime torn down on its way out) may still pass wake-ups on.
  static WakeBatch& Get() {
    static WakeBatch* b = new WakeBatch();
    return *b;
  }
  void Wake(std::shared_ptr<Client::Pumps> p) {
    if (t_gathering) {
      t_gathered.push_back(std::move(p));
      return;
    }
    bool first = false;
    asio::any_io_executor ex = p->wake.get_executor();
    {
      std::lock_guard lk(mu_);
      first = pending_.empty();
      pending_.push_back(std::move(p));
    }
    if (first) asio::post(ex, [this] { drain(); });
  }

 private:
  void drain() {
    std::vector<std::shared_ptr<Client::Pumps>> batch;
    {
      std::lock_guard lk(mu_);
      batch.swap(pending_);
    }
    for (auto& p : batch) asio::defer(p->wake.get_executor(), [p] { wakeNow(p); });
  }

  std::mutex mu_;
  std::vector<std::shared_ptr<Client::Pumps>> pending_;
};

// Applies a message a client sent: a subscription or its end, or a ping, whose
// pong is returned for the client's queue. Kept out of the reader's coroutine,
// whose frame every idle client holds.
Bytes applyMessage(Hub& hub, const std::shared_ptr<Client>& client, std::string_view data) {
  auto msg = Decode(data);
  if (!msg) return nullptr;
  const bool named = msg->Data && msg->Data->is_string();
  if (msg->Type == kSubscribe) {
    if (named) hub.Subscribe(client, std::string(msg->Data->get_string()));
  } else if (msg->Type == kUnsubscribe) {
    if (named) hub.Unsubscribe(client, std::string(msg->Data->get_string()));
  } else if (msg->Type == kPing) {
    Message pong;
    pong.Type = std::string(kPong);
    pong.Timestamp = std::chrono::system_clock::now();
    auto bytes = Encode(pong);
    if (bytes) return std::make_shared<const std::string>(std::move(*bytes));
  }
  return nullptr;
}

}  // namespace

WakeScope::WakeScope() { t_gathering = true; }

WakeScope::~WakeScope() {
  t_gathering = false;
  for (auto& p : t_gathered) asio::defer(p->wake.get_executor(), [p] { wakeNow(p); });
  t_gathered.clear();
}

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

  net::UpgradeOptions opts;  // the default origin rule: net::SameOrigin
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
  client->prepare();
  // Joining is handed to the loop without holding this thread.
  RegisterThen(client, [client, hub = shared_from_this()](Error err) {
    if (!err) {
      client->start(hub);
      return;
    }
    // The loop has stopped: a late connection is answered with its close.
    auto conn = client->conn_;
    conn->SetWriteDeadline(Clock::now() + hub->Config().WriteTimeout);
    asio::co_spawn(
        conn->GetExecutor(),
        [](std::shared_ptr<net::WebSocketConn> c) -> asio::awaitable<void> {
          (void)co_await c->AsyncWriteClose();
          (void)c->Close();
        }(conn),
        asio::detached);
  });
}

net::Handler Hub::Handler() {
  return [hub = shared_from_this()](const net::Request& req, net::Response& resp) {
    hub->HandleWebSocket(req, resp);
  };
}

void Client::prepare() {
  pumps_ = std::make_shared<Pumps>(conn_->GetExecutor());
  send_.SetWaker([w = std::weak_ptr<Pumps>(pumps_)] {
    if (auto p = w.lock()) WakeBatch::Get().Wake(std::move(p));
  });
}

void Client::start(std::shared_ptr<Hub> hub) {
  auto self = shared_from_this();
  auto ex = conn_->GetExecutor();
  pumps_->next_tick =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(hub->Config().HeartbeatInterval);
  startWriter(hub, pumps_);
  asio::co_spawn(ex, readPump(hub, pumps_), [self, hub](std::exception_ptr e) {
    if (e) hub->UnregisterThen(self, [conn = self->conn_] { (void)conn->Close(); });
  });
}

void Client::startWriter(std::shared_ptr<Hub> hub, std::shared_ptr<Pumps> pumps) {
  auto self = shared_from_this();
  asio::co_spawn(conn_->GetExecutor(), writePump(std::move(hub), std::move(pumps)),
                 [self](std::exception_ptr e) {
                   // Closing makes the reader fail, and the reader takes the
                   // client out.
                   if (e) (void)self->conn_->Close();
                 });
}

Error Client::Close() {
  if (auto hub = hub_.lock()) hub->Unregister(shared_from_this());
  if (!conn_) return {};
  return conn_->Close();
}

asio::awaitable<void> Client::readPump(std::shared_ptr<Hub> hub, std::shared_ptr<Pumps> pumps) {
  auto self = shared_from_this();
  const auto pong_timeout = std::chrono::duration_cast<Clock::duration>(hub->Config().PongTimeout);
  conn_->SetReadLimit(kReadLimit);
  conn_->SetReadDeadline(Clock::now() + pong_timeout);
  // The handler belongs to the connection, so a plain pointer cannot dangle.
  net::WebSocketConn* conn = conn_.get();
  conn_->SetPongHandler([conn, pong_timeout](std::string_view) {
    conn->SetReadDeadline(Clock::now() + pong_timeout);
  });

  for (;;) {
    auto in = co_await conn_->AsyncReadMessage();
    if (!in) break;
    Bytes reply = applyMessage(*hub, self, in->data);
    if (!reply) continue;
    // Waits for room, unless the queue is closed or the writer is gone and
    // nobody would make any.
    while (!pumps->writer_done && !send_.TrySend(reply) && !send_.Closed()) {
      pumps->reader_waiting = true;
      pumps->room.expires_at(Clock::time_point::max());
      (void)co_await pumps->room.async_wait(kTok);
      pumps->reader_waiting = false;
    }
  }
  hub->UnregisterThen(self, [c = conn_] { (void)c->Close(); });
}

asio::awaitable<void> Client::writePump(std::shared_ptr<Hub> hub, std::shared_ptr<Pumps> pumps) {
  auto self = shared_from_this();
  const auto& cfg = hub->Config();
  const auto interval = std::chrono::duration_cast<Clock::duration>(cfg.HeartbeatInterval);
  const auto write_timeout = std::chrono::duration_cast<Clock::duration>(cfg.WriteTimeout);
  auto& next_tick = pumps->next_tick;
  std::vector<Bytes> batch;
  // Messages are copied into one buffer: a frame's payload is one piece.
  std::string frame;
  bool just_wrote = false;
  Clock::time_point last_write{};
  for (;;) {
    auto now = Clock::now();
    if (now >= next_tick) {
      conn_->SetWriteDeadline(now + write_timeout);
      if (co_await conn_->AsyncWritePing()) break;
      // Like a ticker, skip the ticks missed while busy.
      while (next_tick <= now) next_tick += interval;
      continue;
    }
    // Everything waiting now goes into one frame, one message per line.
    batch.clear();
    send_.TakeAll(batch);
    if (!batch.empty()) {
      if (pumps->reader_waiting) pumps->room.cancel();
      conn_->SetWriteDeadline(now + write_timeout);
      frame.clear();
      for (const auto& b : batch) {
        if (!frame.empty()) frame.push_back('\n');
        frame.append(*b);
      }
      batch.clear();
      if (co_await conn_->AsyncWriteMessage(net::MessageType::kText, frame)) break;
      just_wrote = true;
      last_write = Clock::now();
      // A burst's buffer is not kept for an idle connection.
      if (frame.capacity() > kKeptFrameBytes) std::string().swap(frame);
      continue;
    }
    if (send_.Closed()) {
      conn_->SetWriteDeadline(now + write_timeout);
      (void)co_await conn_->AsyncWriteClose();
      break;
    }
    if (just_wrote) {
      // Under a flood the next message is usually a moment away: one turn of
      // the scheduler picks it up without the hub having to wake us.
      just_wrote = false;
      co_await asio::defer(conn_->GetExecutor(), asio::use_awaitable);
      continue;
    }
    if (now < last_write + kBusyGrace) {
      // Between the bursts of a busy connection the writer waits as itself.
      pumps->wake.expires_at(std::min(next_tick, last_write + kBusyGrace));
      if (!send_.ArmWaker()) continue;  // something came in meanwhile
      (void)co_await pumps->wake.async_wait(kTok);
      continue;
    }
    pumps->wake.expires_at(next_tick);
    if (!send_.ArmWaker()) continue;
    pumps->wake.async_wait(
        [self, hub, pumps](boost::system::error_code) { self->startWriter(hub, pumps); });
    co_return;
  }
  pumps->writer_done = true;
  // Frees a reader that may be waiting for room for its pong reply.
  pumps->room.cancel();
  batch.clear();
  send_.TakeAll(batch);
  (void)conn_->Close();
}

}  // namespace tamo::ws
