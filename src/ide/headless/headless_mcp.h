#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "agent/jobrunner/poller.h"
#include "base/context.h"
#include "base/json.h"
#include "ide/brain/brain_mcp.h"
#include "ide/tool_server/mcp_endpoint.h"
#include "ide/tools/registry.h"
#include "net/http_server.h"

namespace tamo::ide {

// The headless control server's routes: the poller's state and controls, and
// the memory tools, as JSON over HTTP on the loopback port.
class HeadlessMCP {
 public:
  // More of the daemon's state for job_status, under "coordination" (the member
  // id and the repositories it holds when several daemons share the forge).
  using CoordinationStatus = std::function<json::Object()>;

  // Cycles and tool calls run under `ctx`: its end cancels them.
  HeadlessMCP(std::shared_ptr<jobrunner::Poller> poller, std::shared_ptr<BrainService> brain,
              Context ctx = Context::Background(), CoordinationStatus coordination = nullptr);

  // Adds the routes ("/health", "/mcp", "/mcp/tools", "/mcp/call") and the
  // loopback guard to `server`.
  void Register(net::HttpServer& server);

  // One tool call by name; the result object (keys in ascending order).
  json::Object Call(const std::string& tool, const json::Object& params);

 private:
  void handleCall(const net::Request& req, net::Response& resp);

  std::shared_ptr<jobrunner::Poller> poller_;
  std::shared_ptr<BrainService> brain_;
  Context ctx_;
  // The job and memory tools, read by the catalogue and both call endpoints.
  const tools::Registry tools_;
  const tools::McpEndpoint mcp_;  // "/mcp" for MCP clients
};

// Serves the control server on `addr` until `ctx` ends. A listen failure is
// logged ("Headless MCP server error: %v") and ends the call. `started`, when
// given, is called once the listener is up or has failed.
void startHeadlessMCP(std::shared_ptr<jobrunner::Poller> poller, const Context& ctx,
                      const std::string& addr = "127.0.0.1:9877",
                      HeadlessMCP::CoordinationStatus coordination = nullptr,
                      std::function<void()> started = {});

}  // namespace tamo::ide
