#include "ide/claude_bridge/claude_bridge.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <vector>

#include "base/json.h"
#include "base/plain_log.h"
#include "base/time_format.h"

// GCC 12 pairs Asio's coroutine-frame allocator wrongly with its own delete
// and warns; the frames are allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamo::ide {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kQueueCapacity = 256;
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
constexpr size_t kBufferBytes = 1024;
constexpr auto kDialBackoff = 5s;
constexpr auto kReadBackoff = 2s;
// A browser tab or server that stops reading must not hold up the relay for
// ever; a write that takes this long fails and drops that connection.
constexpr auto kWriteTimeout = 10s;

bool allDigits(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Whether the Host header names the loopback interface ("localhost:9877",
// "127.0.0.1", "[::1]:9877"). A page that reaches us under any other name came
// through DNS rebinding and must not be served.
bool loopbackHost(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (host.starts_with('[')) {
    size_t end = host.find(']');
    if (end == std::string_view::npos) return false;
    name = host.substr(0, end + 1);
    std::string_view rest = host.substr(end + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
      if (!allDigits(port)) return false;
    }
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (!allDigits(port)) return false;
  }
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "localhost" || lower == "127.0.0.1" || lower == "[::1]";
}

bool devOrigin(std::string_view origin, std::string_view base) {
  if (!origin.starts_with(base)) return false;
  std::string_view rest = origin.substr(base.size());
  return rest.empty() || (rest[0] == ':' && allDigits(rest.substr(1)));
}

bool originAllowed(const net::Request& r) {
  if (!loopbackHost(r.host)) return false;
  const std::string origin = r.headers.Get("Origin");
  return origin.empty() || origin == "http://" + r.host || origin == "https://" + r.host ||
         devOrigin(origin, "http://localhost") || devOrigin(origin, "http://127.0.0.1");
}

std::string greeting() {
  json::Object o;
  o["data"] = "Connected to Claude bridge";
  o["timestamp"] = Rfc3339Nano(std::chrono::system_clock::now(), Zone::Local);
  o["type"] = "system";
  return json::Write(o);
}

bool isClaudeMessage(std::string_view bytes) {
  auto v = json::Parse(bytes);
  if (!v || !v->is_object()) return false;
  const auto& o = v->get_object();
  auto it = o.find("type");
  return it != o.end() && it->value().is_string() && it->value().get_string() == "claude_message";
}

// Runs `op` on `ex` and waits for it without blocking the awaiting coroutine's
// thread; for operations that must run on another strand.
template <class T>
asio::awaitable<T> on(const asio::any_io_executor& ex, asio::awaitable<T> op) {
  co_return co_await asio::co_spawn(ex, std::move(op), asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> ClaudeBridge::TaskLock::Lock() {
  while (held_) {
    auto t = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                  asio::steady_timer::time_point::max());
    waiting_.push_back(t);
    (void)co_await t->async_wait(kTok);
  }
  held_ = true;
}

void ClaudeBridge::TaskLock::Unlock() {
  held_ = false;
  if (!waiting_.empty()) {
    waiting_.front()->cancel();
    waiting_.pop_front();
  }
}

ClaudeBridge::ClaudeBridge(std::string mcp_url)
    : mcpURL_(std::move(mcp_url)), broadcast_(io_, kQueueCapacity) {
  std::tie(ctx_, cancel_) = Context::Background().WithCancel();
}

ClaudeBridge::~ClaudeBridge() { Stop(); }

std::shared_ptr<ClaudeBridge> NewClaudeBridge(std::string mcp_url) {
  return std::make_shared<ClaudeBridge>(std::move(mcp_url));
}

void ClaudeBridge::ensureThread() {
  if (thread_.joinable()) return;
  work_.emplace(io_.get_executor());
  thread_ = std::thread([this] {
    for (;;) {
      try {
        io_.run();
        return;
      } catch (...) {
        // A task that throws ends; the others go on.
      }
    }
  });
}

void ClaudeBridge::Start() {
  std::lock_guard lk(tasksMu_);
  if (stopped_) return;
  ensureThread();
  asio::co_spawn(io_, connectToMCP(ctx_), asio::detached);
  asio::co_spawn(io_, broadcastLoop(), asio::detached);
}

void ClaudeBridge::Stop() {
  {
    std::lock_guard lk(tasksMu_);
    if (stopped_) return;
    stopped_ = true;
  }
  cancel_();
  asio::post(io_, [this] {
    if (mcpConn_) (void)mcpConn_->Close();
    broadcast_.close();
  });
  {
    std::lock_guard lk(browsersMu_);
    for (const auto& c : browsers_) (void)c->Close();
  }
  // Browser coroutines may still hand a message to the bridge's thread, so it
  // keeps running until the last of them has ended.
  {
    std::unique_lock lk(browsersMu_);
    browsersCv_.wait(lk, [&] { return browsers_.empty(); });
  }
  {
    std::unique_lock lk(clientsMu_);
    clients_.clear();
  }
  work_.reset();
  if (thread_.joinable()) thread_.join();
}

asio::awaitable<void> ClaudeBridge::pause(const Context& ctx, std::chrono::seconds d) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, d);
  auto hook = ctx.OnDone([ex, timer] { asio::post(ex, [timer] { timer->cancel(); }); });
  if (!ctx.Done()) (void)co_await timer->async_wait(kTok);
}

asio::awaitable<void> ClaudeBridge::connectToMCP(Context ctx) {
  while (!ctx.Done()) {
    co_await reconnect_.Lock();
    if (mcpConn_) (void)mcpConn_->Close();
    PlainLogf("Claude bridge connecting to MCP at {}", mcpURL_);
    auto dialled = co_await net::AsyncDialWebSocket(ctx, mcpURL_);
    if (!dialled) {
      reconnect_.Unlock();
      if (ctx.Done()) co_return;
      PlainLogf("Claude bridge failed to connect to MCP: {}", dialled.error().Text());
      co_await pause(ctx, kDialBackoff);
      continue;
    }
    std::shared_ptr<net::WebSocketConn> conn = *dialled;
    mcpConn_ = conn;
    if (ctx.Done()) (void)conn->Close();  // Stop ran while we dialled
    reconnect_.Unlock();
    PlainLog("Claude bridge connected to MCP");
    // The connection is read on its own strand.
    Error failed = co_await on(
        conn->GetExecutor(),
        [](std::shared_ptr<net::WebSocketConn> c, Channel& out) -> asio::awaitable<Error> {
          for (;;) {
            auto msg = co_await c->AsyncReadMessage();
            if (!msg) co_return msg.error();
            if (!out.try_send(boost::system::error_code(), std::move(msg->data))) {
              PlainLog("Claude bridge: broadcast channel full, dropping message");
            }
          }
        }(conn, broadcast_));
    if (ctx.Done()) co_return;
    PlainLogf("Claude bridge MCP read error: {}", failed.Text());
    co_await pause(ctx, kReadBackoff);
  }
}

asio::awaitable<void> ClaudeBridge::broadcastLoop() {
  for (;;) {
    auto [ec, msg] = co_await broadcast_.async_receive(kTok);
    if (ec) co_return;  // closed by Stop
    co_await fanout_.Lock();
    // Written after the lock is released, as the handlers must not wait
    // for a pass that writes to a stalled browser.
    std::vector<std::shared_ptr<net::WebSocketConn>> targets;
    {
      std::shared_lock lk(clientsMu_);
      targets.assign(clients_.begin(), clients_.end());
    }
    std::vector<std::shared_ptr<net::WebSocketConn>> failed;
    for (const auto& c : targets) {
      c->SetWriteDeadline(Clock::now() + kWriteTimeout);
      Error err = co_await on(c->GetExecutor(), c->AsyncWriteMessage(net::MessageType::kText, msg));
      if (err) {
        PlainLogf("Claude bridge client write error: {}", err.Text());
        failed.push_back(c);
      }
    }
    fanout_.Unlock();
    if (failed.empty()) continue;
    std::unique_lock lk(clientsMu_);
    for (const auto& c : failed) {
      clients_.erase(c);
      (void)c->Close();
    }
  }
}

void ClaudeBridge::HandleWebSocket(const net::Request& request, net::Response& response) {
  net::UpgradeOptions opts;
  opts.check_origin = originAllowed;
  opts.read_buffer_size = kBufferBytes;
  opts.write_buffer_size = kBufferBytes;
  auto upgraded = request.UpgradeWebSocket(opts, response);
  if (!upgraded) {
    PlainLogf("Claude bridge upgrade error: {}", upgraded.error().Text());
    return;
  }
  std::shared_ptr<net::WebSocketConn> conn = *upgraded;
  {
    std::lock_guard lk(tasksMu_);
    if (stopped_) {
      (void)conn->Close();
      return;
    }
    ensureThread();
    std::lock_guard blk(browsersMu_);
    browsers_.insert(conn);
  }
  auto done = [self = shared_from_this(), conn] {
    (void)conn->Close();
    std::lock_guard lk(self->browsersMu_);
    self->browsers_.erase(conn);
    self->browsersCv_.notify_all();
  };
  conn->SetWriteDeadline(Clock::now() + kWriteTimeout);
  if (Error err = conn->WriteMessage(net::MessageType::kText, greeting())) {
    PlainLogf("Claude bridge initial write error: {}", err.Text());
    done();
    return;
  }
  {
    std::unique_lock lk(clientsMu_);
    if (ctx_.Done()) {
      lk.unlock();
      done();
      return;
    }
    clients_.insert(conn);
  }
  asio::co_spawn(conn->GetExecutor(), serveBrowser(conn), [done](std::exception_ptr) { done(); });
}

asio::awaitable<void> ClaudeBridge::serveBrowser(std::shared_ptr<net::WebSocketConn> conn) {
  for (;;) {
    auto msg = co_await conn->AsyncReadMessage();
    if (!msg) break;
    if (isClaudeMessage(msg->data)) {
      co_await on(io_.get_executor(), sendToMCP(std::move(msg->data)));
    }
  }
  std::unique_lock lk(clientsMu_);
  clients_.erase(conn);
}

asio::awaitable<void> ClaudeBridge::sendToMCP(std::string bytes) {
  // Waits while a dial is in progress, up to its handshake timeout.
  co_await reconnect_.Lock();
  if (!mcpConn_) {
    PlainLog("Claude bridge: MCP not connected");
  } else {
    auto conn = mcpConn_;
    conn->SetWriteDeadline(Clock::now() + kWriteTimeout);
    Error err =
        co_await on(conn->GetExecutor(), conn->AsyncWriteMessage(net::MessageType::kText, bytes));
    if (err) PlainLogf("Claude bridge MCP write error: {}", err.Text());
  }
  reconnect_.Unlock();
}

}  // namespace tamo::ide
