#include "ide/mcp_bridge.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>
#include <utility>

#include "base/plain_log.h"
#include "ide/loopback_guard.h"
#include "ide/webview_tools.h"

namespace tamo::ide {

namespace {

constexpr size_t kMaxCallBody = 1 << 20;

struct Tool {
  const char* name;
  const char* description;
};

constexpr Tool kTools[] = {
    {"webview_list", "List windows"},
    {"webview_eval", "Execute JavaScript"},
    {"webview_console", "Get console messages"},
    {"webview_console_clear", "Clear console buffer"},
    {"webview_click", "Click element"},
    {"webview_type", "Type into element"},
    {"webview_query", "Query DOM elements"},
    {"webview_navigate", "Navigate to URL"},
    {"webview_source", "Get page source"},
    {"webview_url", "Get current page URL"},
    {"webview_title", "Get current page title"},
    {"webview_screenshot", "Capture page as base64 PNG"},
    {"webview_screenshot_element", "Capture specific element as PNG"},
    {"webview_scroll", "Scroll to element or position"},
    {"webview_hover", "Hover over element"},
    {"webview_select", "Select option in dropdown"},
    {"webview_check", "Check/uncheck checkbox or radio"},
    {"webview_element_info", "Get detailed info about element"},
    {"webview_computed_style", "Get computed styles for element"},
    {"webview_highlight", "Visually highlight element"},
    {"webview_dom_tree", "Get DOM tree structure"},
    {"webview_errors", "Get captured error messages"},
    {"webview_performance", "Get performance metrics"},
    {"webview_resources", "List loaded resources"},
    {"webview_network", "Get network requests log"},
    {"webview_network_clear", "Clear network request log"},
    {"webview_network_inject", "Inject network interceptor for detailed logging"},
    {"webview_pdf", "Export page as PDF (base64 data URI)"},
    {"webview_print", "Open print dialog for window"},
    {"brain_remember", "Store a memory in Mnemra (content, type, project, agent_id, tags)"},
    {"brain_recall", "Semantic search in Mnemra (query, top_k, project, type, agent_id)"},
    {"brain_forget", "Remove a memory by ID"},
    {"brain_ensure_collection", "Ensure the Qdrant vector collection exists"},
};

void setJSON(net::Response& resp, const json::Value& v) {
  resp.status = 200;
  resp.body = json::WriteLine(v);
}

void setCORS(net::Response& resp) {
  resp.headers.Set("Content-Type", "application/json");
  resp.headers.Set("Access-Control-Allow-Origin", "http://localhost");
}

}  // namespace

json::Array ToolCatalogue() {
  json::Array list;
  list.reserve(std::size(kTools));
  for (const auto& t : kTools) {
    json::Object o;
    o["description"] = t.description;
    o["name"] = t.name;
    list.push_back(std::move(o));
  }
  return list;
}

MCPBridge::MCPBridge(int port)
    : webview_(std::make_shared<WebviewService>()),
      brain_(std::make_shared<BrainService>(NewBrainService())),
      wsHub_(ws::NewHub()),
      claudeBridge_(NewClaudeBridge("ws://localhost:9876/ws")),
      port_(port) {}

std::shared_ptr<MCPBridge> NewMCPBridge(int port) { return std::make_shared<MCPBridge>(port); }

Error MCPBridge::ServiceStartup(const Context&, const shell::ServiceOptions&) {
  std::lock_guard lk(mu_);
  app_ = shell::CurrentApplication();
  if (!app_) return NewError("the window shell's current application reference is unavailable");
  webview_->SetApp(app_);
  // The injection task needs only the webview service, so it never holds the bridge.
  std::thread([webview = webview_] { injectConsoleCapture(*webview); }).detach();
  std::thread([self = shared_from_this()] { self->listen(); }).detach();
  PlainLogf("MCP Bridge started on port {}", port_);
  return {};
}

void MCPBridge::injectConsoleCapture(WebviewService& webview) {
  std::vector<WindowInfo> windows;
  for (int attempt = 0; attempt < 10 && windows.empty(); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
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
  {
    std::lock_guard lk(mu_);
    running_ = true;
  }
  std::shared_ptr<ws::Hub> hub = wsHub_;
  std::thread([hub] { hub->Run(Context::Background()); }).detach();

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
  server->Handle("/mcp", [port = port_](const net::Request&, net::Response& resp) {
    setCORS(resp);
    json::Object caps;
    caps["websocket"] = fmt::format("ws://localhost:{}/ws", port);
    caps["webview"] = true;
    json::Object o;
    o["capabilities"] = std::move(caps);
    o["name"] = "tamo-ide";
    o["version"] = "0.1.0";
    setJSON(resp, o);
  });
  server->Handle("/mcp/tools", [](const net::Request&, net::Response& resp) {
    setCORS(resp);
    json::Object o;
    o["tools"] = ToolCatalogue();
    setJSON(resp, o);
  });
  server->Handle("/mcp/call", [weak](const net::Request& req, net::Response& resp) {
    if (auto self = weak.lock()) self->handleCall(req, resp);
  });
  server->Handle("/health", [weak](const net::Request&, net::Response& resp) {
    auto self = weak.lock();
    resp.headers.Set("Content-Type", "application/json");
    json::Object o;
    o["mcp"] = true;
    o["status"] = "ok";
    o["webview"] = self && self->webview_ != nullptr;
    setJSON(resp, o);
  });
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
  if (req.method != "POST") {
    net::PlainError(resp, "Method not allowed", 405);
    return;
  }
  auto invalid = [&] { net::PlainError(resp, "invalid request body", 400); };
  auto body = req.Body(kMaxCallBody);
  if (!body) return invalid();
  auto value = json::ParseFirst(*body);
  if (!value) return invalid();

  // Read as a record {tool, params}: keys without regard to case, a null body
  // or member leaves its default, any other JSON type is a decode error.
  std::string tool;
  json::Object params;
  bool has_params = false;
  if (!value->is_null()) {
    if (!value->is_object()) return invalid();
    const json::Object& obj = value->as_object();
    if (const json::Value* t = json::Field(obj, "tool"); t && !t->is_null()) {
      if (!t->is_string()) return invalid();
      tool = std::string(t->as_string());
    }
    if (const json::Value* p = json::Field(obj, "params"); p && !p->is_null()) {
      if (!p->is_object()) return invalid();
      params = p->as_object();
      has_params = true;
    }
  }
  setJSON(resp, executeWebviewTool(tool, has_params ? &params : nullptr));
}

json::Object MCPBridge::executeWebviewTool(std::string_view name, const json::Object* params) {
  std::shared_ptr<BrainService> brain = brain_;
  BrainToolFn brain_fn = [brain](std::string_view tool, const json::Object& p) {
    return executeBrainTool(brain.get(), Context::Background(), tool, p);
  };
  return ide::executeWebviewTool(webview_.get(), brain_fn, name, params);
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
