#include "ide/headless/headless_mcp.h"

#include <fmt/format.h>

#include "base/plain_log.h"
#include "ide/guard/call_routing.h"
#include "ide/guard/loopback_guard.h"
#include "ide/tool_server/call_body.h"
#include "ide/tool_server/mcp_endpoint.h"
#include "ide/tools/memory_tools.h"

namespace tamo::ide {
namespace {

using tools::Args;
using tools::Type;

constexpr const char* kInstructions =
    "Tamo IDE headless daemon: read the job poller's state (job_status), switch dry-run on or "
    "off (job_set_dry_run), run one poll-and-dispatch cycle now (job_run_once), and store or "
    "search memories in Mnemra with the brain_* tools.";

// The poller's tools, then the memory tools, in catalogue order.
tools::Registry headlessTools(std::shared_ptr<jobrunner::Poller> poller,
                              std::shared_ptr<BrainService> brain, const Context& ctx,
                              HeadlessMCP::CoordinationStatus coordination) {
  auto job = [poller, ctx](json::Object (*run)(jobrunner::Poller&, const Context&, const Args&)) {
    return [poller, ctx, run](const Args& a) { return run(*poller, ctx, a); };
  };
  tools::Registry reg;
  reg.Add({"job_status",
           "Get poller status (cycle count, dry-run)",
           {},
           [poller, coordination](const Args&) {
             json::Object out;
             if (coordination) out["coordination"] = coordination();
             out["cycle"] = poller->Cycle();
             out["dry_run"] = poller->DryRun();
             return out;
           }});
  reg.Add({"job_set_dry_run",
           "Enable/disable dry-run mode",
           {{"enabled", Type::Boolean, "true turns dry-run on, false off; absent: no change"}},
           job([](jobrunner::Poller& p, const Context&, const Args& a) {
             const json::Value* enabled = a.Get("enabled");
             if (enabled && enabled->is_bool()) p.SetDryRun(enabled->get_bool());
             json::Object out;
             out["dry_run"] = p.DryRun();
             return out;
           })});
  reg.Add({"job_run_once",
           "Trigger a single poll-dispatch cycle",
           {},
           job([](jobrunner::Poller& p, const Context& ctx, const Args&) {
             // Runs on this request's thread, detached from the caller's
             // connection; after the cycle in progress, if any.
             Error err = p.RunOnce(ctx);
             json::Object out;
             out["cycle"] = p.Cycle();
             out["success"] = err.Ok();
             return out;
           })});
  reg.Add(tools::MemoryTools([brain, ctx](std::string_view name, const json::Object& params) {
    return executeBrainTool(*brain, ctx, name, params);
  }));
  return reg;
}

void JsonReply(net::Response& resp, const json::Object& body) {
  resp.status = 200;
  resp.headers.Set("Content-Type", "application/json");
  resp.body = json::WriteLine(body);
}

}  // namespace

HeadlessMCP::HeadlessMCP(std::shared_ptr<jobrunner::Poller> poller,
                         std::shared_ptr<BrainService> brain, Context ctx,
                         CoordinationStatus coordination)
    : poller_(std::move(poller)),
      brain_(std::move(brain)),
      ctx_(std::move(ctx)),
      tools_(headlessTools(poller_, brain_, ctx_, std::move(coordination))),
      mcp_(tools_, {"tamo-ide", std::string(tools::kServerVersion), kInstructions}) {}

void HeadlessMCP::Register(net::HttpServer& server) {
  server.SetGuard(LoopbackGuard(/*extra_origins=*/{}));
  server.Handle("/health",
                [this](const net::Request&, net::Response& resp) {
                  json::Object o;
                  o["cycle"] = poller_->Cycle();
                  o["mode"] = "headless";
                  o["status"] = "ok";
                  JsonReply(resp, o);
                },
                {.never_blocks = true});
  server.Handle("/mcp",
                [this](const net::Request& req, net::Response& resp) {
                  if (mcp_.Serve(req, resp)) return;
                  json::Object o;
                  o["mode"] = "headless";
                  o["name"] = "tamo-ide";
                  o["version"] = tools::kServerVersion;
                  JsonReply(resp, o);
                },
                {.never_blocks = true, .never_blocks_when = NotPost});
  server.Handle("/mcp/tools",
                [this](const net::Request&, net::Response& resp) {
                  json::Object o;
                  o["tools"] = tools_.Catalogue();
                  JsonReply(resp, o);
                },
                {.never_blocks = true, .fixed_reply = true});
  // A body over the server-wide cap is a bad call body like any other. The
  // poller's counters answer at once; a cycle and the memory tools block.
  server.Handle("/mcp/call",
                [this](const net::Request& req, net::Response& resp) { handleCall(req, resp); },
                {.oversized_body_to_handler = true,
                 .never_blocks = true,
                 .never_blocks_when = InlineCalls([](std::string_view tool) {
                   return tool != "job_run_once" && !tool.starts_with("brain_");
                 })});
}

void HeadlessMCP::handleCall(const net::Request& req, net::Response& resp) {
  tools::ServeCall(req, resp,
                   [this](const tools::CallRequest& call) { return Call(call.tool, call.params); });
}

json::Object HeadlessMCP::Call(const std::string& tool, const json::Object& params) {
  if (const tools::Tool* t = tools_.Find(tool)) return t->run(tools::Args(&params));
  if (tool.size() >= 6 && tool.starts_with("brain_")) {
    return executeBrainTool(*brain_, ctx_, tool, params);
  }
  json::Object out;
  out["error"] = "unknown tool";
  return out;
}

void startHeadlessMCP(std::shared_ptr<jobrunner::Poller> poller, const Context& ctx,
                      const std::string& addr, HeadlessMCP::CoordinationStatus coordination,
                      std::function<void()> started) {
  HeadlessMCP mcp(std::move(poller), std::make_shared<BrainService>(NewBrainService()), ctx,
                  std::move(coordination));
  net::HttpServer server;
  mcp.Register(server);
  PlainLogf("Headless MCP server listening on {}", addr);
  Error err = server.Listen(addr);
  if (err) PlainLogf("Headless MCP server error: {}", err.Text());
  if (started) started();
  if (err) return;
  ctx.Wait();
  server.Close();
}

}  // namespace tamo::ide
