#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "ide/brain/brain_mcp.h"
#include "ide/claude_bridge/claude_bridge.h"
#include "ide/tool_server/mcp_endpoint.h"
#include "ide/tools/registry.h"
#include "ide/webview/webview_svc.h"
#include "net/http_server.h"
#include "shell/shell.h"
#include "ws/hub.h"

namespace tamo::ide {

// The desktop tool server: on 127.0.0.1:<port> it serves the server
// description and the MCP endpoint ("/mcp"), the tool catalogue ("/mcp/tools"),
// tool calls ("/mcp/call"), "/health" and the WebSocket hub ("/ws"). It is a bound
// service of the window shell; its start-up hook starts everything in
// background tasks, which the bridge owns: Stop (or the destructor) ends and
// joins them.
class MCPBridge : public shell::Service, public std::enable_shared_from_this<MCPBridge> {
 public:
  // Use NewMCPBridge.
  explicit MCPBridge(int port);
  ~MCPBridge() override;
  MCPBridge(const MCPBridge&) = delete;
  MCPBridge& operator=(const MCPBridge&) = delete;

  std::string ServiceName() const override { return "MCPBridge"; }
  // Takes the shell's current application, attaches it to the webview service
  // and starts the console-capture injection and the listener. Fails when the
  // shell has no current application (nothing is started then).
  Error ServiceStartup(const Context& ctx, const shell::ServiceOptions& opts) override;
  // Ends the background tasks (console-capture injection, hub loop, listener)
  // and waits for them; the server is closed. Not from one of its handlers.
  void Stop();

  // Runs one tool call (the "/mcp/call" dispatcher); `params` may be null.
  json::Object executeWebviewTool(std::string_view name, const json::Object* params);

  // A server with the routes and the loopback guard, not yet listening.
  std::unique_ptr<net::HttpServer> NewServer();
  // The listener's bound address once it listens, else "".
  std::string Addr() const;
  bool Running() const;
  WebviewService* Webview() const { return webview_.get(); }

 private:
  static void injectConsoleCapture(WebviewService& webview, const Context& stop);
  void listen();
  void handleCall(const net::Request& req, net::Response& resp);

  std::shared_ptr<WebviewService> webview_;
  std::shared_ptr<BrainService> brain_;
  std::shared_ptr<ws::Hub> wsHub_;
  // Built with the bridge; never started and given no route.
  std::shared_ptr<ClaudeBridge> claudeBridge_;
  // The webview and memory tools, read by the catalogue and both call endpoints.
  const tools::Registry tools_;
  const tools::McpEndpoint mcp_;  // "/mcp" for MCP clients
  std::shared_ptr<shell::Application> app_;
  const int port_;
  bool running_ = false;
  mutable std::mutex mu_;  // guards app_, running_, server_, stop_ and tasks_
  std::unique_ptr<net::HttpServer> server_;
  Context::CancelFunc stop_;
  std::vector<std::thread> tasks_;
};

std::shared_ptr<MCPBridge> NewMCPBridge(int port);

}  // namespace tamo::ide
