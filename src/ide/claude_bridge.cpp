#include "ide/claude_bridge.h"

#include <chrono>

#include "base/json.h"
#include "base/plain_log.h"
#include "base/time_format.h"

namespace tamo::ide {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kQueueCapacity = 256;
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

}  // namespace

ClaudeBridge::ClaudeBridge(std::string mcp_url)
    : mcpURL_(std::move(mcp_url)), broadcast_(kQueueCapacity) {
  std::tie(ctx_, cancel_) = Context::Background().WithCancel();
}

ClaudeBridge::~ClaudeBridge() { Stop(); }

std::shared_ptr<ClaudeBridge> NewClaudeBridge(std::string mcp_url) {
  return std::make_shared<ClaudeBridge>(std::move(mcp_url));
}

void ClaudeBridge::Start() {
  std::lock_guard lk(tasksMu_);
  if (stopped_) return;
  tasks_.emplace_back([this, ctx = ctx_] { connectToMCP(ctx); });
  tasks_.emplace_back([this] { broadcastLoop(); });
}

void ClaudeBridge::Stop() {
  std::vector<std::thread> tasks;
  {
    std::lock_guard lk(tasksMu_);
    if (stopped_) return;
    stopped_ = true;
    tasks.swap(tasks_);
  }
  cancel_();
  {
    std::lock_guard lk(reconnectMu_);
    if (mcpConn_) (void)mcpConn_->Close();
  }
  broadcast_.Close();
  {
    std::unique_lock lk(clientsMu_);
    for (const auto& c : clients_) (void)c->Close();
  }
  for (auto& t : tasks) t.join();
}

void ClaudeBridge::connectToMCP(Context ctx) {
  while (!ctx.Done()) {
    std::shared_ptr<net::WebSocketConn> conn;
    {
      std::unique_lock lk(reconnectMu_);
      if (mcpConn_) (void)mcpConn_->Close();
      PlainLogf("Claude bridge connecting to MCP at {}", mcpURL_);
      auto dialled = net::DialWebSocket(ctx, mcpURL_);
      if (!dialled) {
        if (ctx.Done()) return;
        PlainLogf("Claude bridge failed to connect to MCP: {}", dialled.error().Text());
        lk.unlock();
        ctx.WaitFor(kDialBackoff);
        continue;
      }
      mcpConn_ = *dialled;
      conn = *dialled;
    }
    PlainLog("Claude bridge connected to MCP");
    for (;;) {
      auto msg = conn->ReadMessage();
      if (!msg) {
        if (ctx.Done()) return;
        PlainLogf("Claude bridge MCP read error: {}", msg.error().Text());
        break;
      }
      if (!broadcast_.TrySend(std::move(msg->data))) {
        PlainLog("Claude bridge: broadcast channel full, dropping message");
      }
    }
    ctx.WaitFor(kReadBackoff);
  }
}

void ClaudeBridge::broadcastLoop() {
  while (auto msg = broadcast_.Receive()) {
    std::lock_guard pass(fanoutMu_);
    std::vector<std::shared_ptr<net::WebSocketConn>> failed;
    {
      std::shared_lock lk(clientsMu_);
      for (const auto& c : clients_) {
        c->SetWriteDeadline(Clock::now() + kWriteTimeout);
        if (Error err = c->WriteMessage(net::MessageType::kText, *msg)) {
          PlainLogf("Claude bridge client write error: {}", err.Text());
          failed.push_back(c);
        }
      }
    }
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
  conn->SetWriteDeadline(Clock::now() + kWriteTimeout);
  if (Error err = conn->WriteMessage(net::MessageType::kText, greeting())) {
    PlainLogf("Claude bridge initial write error: {}", err.Text());
    (void)conn->Close();
    return;
  }
  {
    std::unique_lock lk(clientsMu_);
    if (ctx_.Done()) {
      (void)conn->Close();
      return;
    }
    clients_.insert(conn);
  }
  for (;;) {
    auto msg = conn->ReadMessage();
    if (!msg) break;
    if (isClaudeMessage(msg->data)) sendToMCP(msg->data);
  }
  {
    std::unique_lock lk(clientsMu_);
    clients_.erase(conn);
  }
  (void)conn->Close();
}

void ClaudeBridge::sendToMCP(std::string_view bytes) {
  std::lock_guard lk(reconnectMu_);
  if (!mcpConn_) {
    PlainLog("Claude bridge: MCP not connected");
    return;
  }
  mcpConn_->SetWriteDeadline(Clock::now() + kWriteTimeout);
  if (Error err = mcpConn_->WriteMessage(net::MessageType::kText, bytes)) {
    PlainLogf("Claude bridge MCP write error: {}", err.Text());
  }
}

}  // namespace tamo::ide
