#include "ide/headless_mcp.h"

#include <fmt/format.h>

#include "base/plain_log.h"
#include "ide/loopback_guard.h"

namespace tamo::ide {
namespace {

constexpr size_t kMaxCallBody = 1 << 20;

struct ToolEntry {
  const char* name;
  const char* description;
};

constexpr ToolEntry kTools[] = {
    {"job_status", "Get poller status (cycle count, dry-run)"},
    {"job_set_dry_run", "Enable/disable dry-run mode"},
    {"job_run_once", "Trigger a single poll-dispatch cycle"},
    {"brain_remember", "Store a memory in Mnemra (content, type, project, agent_id, tags)"},
    {"brain_recall", "Semantic search in Mnemra (query, top_k, project, type, agent_id)"},
    {"brain_forget", "Remove a memory by ID"},
    {"brain_ensure_collection", "Ensure the Qdrant vector collection exists"},
};

void JsonReply(net::Response& resp, const json::Object& body) {
  resp.status = 200;
  resp.headers.Set("Content-Type", "application/json");
  resp.body = json::WriteLine(body);
}

}  // namespace

HeadlessMCP::HeadlessMCP(std::shared_ptr<jobrunner::Poller> poller,
                         std::shared_ptr<BrainService> brain)
    : poller_(std::move(poller)), brain_(std::move(brain)) {}

void HeadlessMCP::Register(net::HttpServer& server) {
  server.SetGuard(LoopbackGuard(/*extra_origins=*/{}));
  server.Handle("/health", [this](const net::Request&, net::Response& resp) {
    json::Object o;
    o["cycle"] = poller_->Cycle();
    o["mode"] = "headless";
    o["status"] = "ok";
    JsonReply(resp, o);
  });
  server.Handle("/mcp", [](const net::Request&, net::Response& resp) {
    json::Object o;
    o["mode"] = "headless";
    o["name"] = "tamo-ide";
    o["version"] = "0.1.0";
    JsonReply(resp, o);
  });
  server.Handle("/mcp/tools", [](const net::Request&, net::Response& resp) {
    json::Array tools;
    for (const auto& t : kTools) {
      json::Object entry;
      entry["description"] = t.description;
      entry["name"] = t.name;
      tools.emplace_back(std::move(entry));
    }
    json::Object o;
    o["tools"] = std::move(tools);
    JsonReply(resp, o);
  });
  server.Handle("/mcp/call",
                [this](const net::Request& req, net::Response& resp) { handleCall(req, resp); });
}

void HeadlessMCP::handleCall(const net::Request& req, net::Response& resp) {
  if (req.method != "POST") {
    net::PlainError(resp, "Method not allowed", 405);
    return;
  }
  auto body = req.Body(kMaxCallBody);
  if (!body) {
    net::PlainError(resp, "invalid request body", 400);
    return;
  }
  auto parsed = json::ParseFirst(*body);
  std::string tool;
  json::Object params;
  bool ok = parsed.has_value();
  if (ok) {
    // Decoded as a record {"tool": string, "params": object}; null leaves it empty.
    json::Fields f(*parsed, "toolRequest");
    f("tool", tool);
    std::map<std::string, json::Value> p;
    f("params", p);
    ok = !f.Done();
    for (auto& [k, v] : p) params[k] = std::move(v);
  }
  if (!ok) {
    net::PlainError(resp, "invalid request body", 400);
    return;
  }
  JsonReply(resp, Call(tool, params));
}

json::Object HeadlessMCP::Call(const std::string& tool, const json::Object& params) {
  json::Object out;
  if (tool == "job_status") {
    out["cycle"] = poller_->Cycle();
    out["dry_run"] = poller_->DryRun();
  } else if (tool == "job_run_once") {
    // Runs on this request's thread, detached from the caller's connection.
    Error err = poller_->RunOnce(Context::Background());
    out["cycle"] = poller_->Cycle();
    out["success"] = err.Ok();
  } else if (tool == "job_set_dry_run") {
    const json::Value* enabled = params.if_contains("enabled");
    if (enabled && enabled->is_bool()) poller_->SetDryRun(enabled->get_bool());
    out["dry_run"] = poller_->DryRun();
  } else if (tool.size() >= 6 && tool.starts_with("brain_")) {
    return executeBrainTool(*brain_, Context::Background(), tool, params);
  } else {
    out["error"] = "unknown tool";
  }
  return out;
}

void startHeadlessMCP(std::shared_ptr<jobrunner::Poller> poller, const Context& ctx,
                      uint16_t port) {
  HeadlessMCP mcp(std::move(poller), std::make_shared<BrainService>(NewBrainService()));
  net::HttpServer server;
  mcp.Register(server);
  std::string addr = fmt::format("127.0.0.1:{}", port);
  PlainLogf("Headless MCP server listening on {}", addr);
  if (Error err = server.Listen(addr)) {
    PlainLogf("Headless MCP server error: {}", err.Text());
    return;
  }
  ctx.Wait();
  server.Close();
}

}  // namespace tamo::ide
