#include "ide/mcp_bridge/mcp_bridge.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>
#include <utility>

#include "base/plain_log.h"
#include "ide/guard/call_routing.h"
#include "ide/guard/loopback_guard.h"
#include "ide/tool_server/call_body.h"
#include "ide/tool_server/mcp_endpoint.h"
#include "ide/webview/webview_tools.h"

namespace tamo::ide {

namespace {

constexpr const char* kInstructions =
    "Tamo IDE desktop: drive the application's web views (list windows, run JavaScript, read "
    "the console, click, type, select, scroll, navigate; an empty window name means the tray "
    "panel) with the webview_* tools, and store or search memories in Mnemra with the brain_* "
    "tools.";

void setJSON(net::Response& resp, const json::Value& v) {
  resp.status = 200;
  resp.body = json::WriteLine(v);
}

void setCORS(net::Response& resp) {
  resp.headers.Set("Content-Type", "application/json");
  resp.headers.Set("Access-Control-Allow-Origin", "http://localhost");
}

BrainToolFn brainTool(std::shared_ptr<BrainService> brain) {
  return [brain = std::move(brain)](std::string_view tool, const json::Object& p) {
    return executeBrainTool(brain.get(), Context::Background(), tool, p);
  };
}

}  // namespace

MCPBridge::MCPBridge(int port)
    : webview_(std::make_shared<WebviewService>()),
      brain_(std::make_shared<BrainService>(NewBrainService())),
      wsHub_(ws::NewHub()),
      claudeBridge_(NewClaudeBridge("ws://localhost:9876/ws")),
      tools_(DesktopTools(webview_.get(), brainTool(brain_))),
      mcp_(tools_, {"tamo-ide", std::string(tools::kServerVersion), kInstructions}),
      port_(port) {}

MCPBridge::~MCPBridge() { Stop(); }

std::shared_ptr<MCPBridge> NewMCPBridge(int port) { return std::make_shared<MCPBridge>(port); }

Error MCPBridge::ServiceStartup(const Context&, const shell::ServiceOptions&) {
  std::lock_guard lk(mu_);
  app_ = shell::CurrentApplication();
  if (!app_) return NewError("the window shell's current application reference is unavailable");
  webview_->SetApp(app_);
  auto [stop, cancel] = Context::Background().WithCancel();
  stop_ = cancel;
  running_ = true;
  tasks_.emplace_back([webview = webview_, stop] { injectConsoleCapture(*webview, stop); });
  tasks_.emplace_back([hub = wsHub_, stop] { hub->Run(stop); });
  tasks_.emplace_back([this] { listen(); });
  PlainLogf("MCP Bridge started on port {}", port_);
  return {};
}

void MCPBridge::Stop() {
  std::vector<std::thread> tasks;
  {
    std::lock_guard lk(mu_);
    if (stop_) stop_();
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.join();
  std::unique_ptr<net::HttpServer> server;
  {
    std::lock_guard lk(mu_);
    server = std::move(server_);
    running_ = false;
  }
  if (server) server->Close();
}

void MCPBridge::injectConsoleCapture(WebviewService& webview, const Context& stop) {
  std::vector<WindowInfo> windows;
  for (int attempt = 0; attempt < 10 && windows.empty(); ++attempt) {
    if (stop.WaitFor(std::chrono::milliseconds(500))) return;
    windows = webview.ListWindows();
  }
  if (windows.empty()) {
    PlainLog("MCP Bridge: no windows found after waiting");
    return;
  }
  for (const auto& w : windows) {
    if (Error err = webview.InjectConsoleCapture(w.Name)) {
      PlainLogf("Failed to inject console capture in {}: {}", w.Name, err.Text());
    }
  }
}

void MCPBridge::listen() {
  auto server = NewServer();
  std::string addr = fmt::format("127.0.0.1:{}", port_);
  PlainLogf("MCP HTTP server listening on {}", addr);
  if (Error err = server->Listen(addr)) {
    PlainLogf("MCP HTTP server error: {}", err.Text());
    return;
  }
  std::lock_guard lk(mu_);
  server_ = std::move(server);
}

std::unique_ptr<net::HttpServer> MCPBridge::NewServer() {
  auto server = std::make_unique<net::HttpServer>();
  std::vector<std::string> origins;
  {
    std::lock_guard lk(mu_);
    if (app_) origins.push_back(app_->AssetOrigin());
  }
  server->SetGuard(LoopbackGuard(std::move(origins)));

  std::weak_ptr<MCPBridge> weak = weak_from_this();
  server->Handle("/ws", wsHub_->Handler());
  server->Handle("/mcp",
                 [weak, port = port_](const net::Request& req, net::Response& resp) {
                   setCORS(resp);
                   if (auto self = weak.lock(); self && self->mcp_.Serve(req, resp)) return;
                   json::Object caps;
                   caps["websocket"] = fmt::format("ws://localhost:{}/ws", port);
                   caps["webview"] = true;
                   json::Object o;
                   o["capabilities"] = std::move(caps);
                   o["name"] = "tamo-ide";
                   o["version"] = tools::kServerVersion;
                   setJSON(resp, o);
                 },
                 {.never_blocks = true, .never_blocks_when = NotPost});
  server->Handle("/mcp/tools",
                 [weak](const net::Request&, net::Response& resp) {
                   setCORS(resp);
                   auto self = weak.lock();
                   json::Object o;
                   o["tools"] = self ? self->tools_.Catalogue() : json::Array();
                   setJSON(resp, o);
                 },
                 {.never_blocks = true, .fixed_reply = true});
  // A body over the server-wide cap is a bad call body like any other. The
  // web-view tools wait on the GUI thread and the memory tools on the network;
  // any other name is answered "unknown tool" at once.
  server->Handle("/mcp/call",
                 [weak](const net::Request& req, net::Response& resp) {
                   if (auto self = weak.lock()) self->handleCall(req, resp);
                 },
                 {.oversized_body_to_handler = true,
                  .never_blocks = true,
                  .never_blocks_when = InlineCalls([](std::string_view tool) {
                    return !tool.starts_with("webview_") && !tool.starts_with("brain_");
                  })});
  server->Handle("/health",
                 [weak](const net::Request&, net::Response& resp) {
                   auto self = weak.lock();
                   resp.headers.Set("Content-Type", "application/json");
                   json::Object o;
                   o["mcp"] = true;
                   o["status"] = "ok";
                   o["webview"] = self && self->webview_ != nullptr;
                   setJSON(resp, o);
                 },
                 {.never_blocks = true});
  return server;
}

void MCPBridge::handleCall(const net::Request& req, net::Response& resp) {
  setCORS(resp);
  resp.headers.Set("Access-Control-Allow-Methods", "POST, OPTIONS");
  resp.headers.Set("Access-Control-Allow-Headers", "Content-Type");
  if (req.method == "OPTIONS") {
    resp.status = 200;
    return;
  }
  tools::ServeCall(req, resp, [this](const tools::CallRequest& call) {
    return executeWebviewTool(call.tool, call.has_params ? &call.params : nullptr);
  });
}

json::Object MCPBridge::executeWebviewTool(std::string_view name, const json::Object* params) {
  return ide::executeWebviewTool(tools_, webview_.get(), brainTool(brain_), name, params);
}

std::string MCPBridge::Addr() const {
  std::lock_guard lk(mu_);
  return server_ ? server_->Addr() : std::string();
}

bool MCPBridge::Running() const {
  std::lock_guard lk(mu_);
  return running_;
}

}  // namespace tamo::ide
