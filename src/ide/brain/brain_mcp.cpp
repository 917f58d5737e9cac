#include "ide/brain/brain_mcp.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

#include "net/http_client.h"

namespace tamo::ide {

namespace {

std::string stringParam(const json::Object& params, std::string_view key) {
  const json::Value* v = params.if_contains(key);
  if (!v || !v->is_string()) return {};
  return std::string(v->get_string());
}

// Numbers arrive as doubles in the wire format; integers kept as such by the
// parser are read the same way.
std::int64_t numberParam(const json::Object& params, std::string_view key) {
  const json::Value* v = params.if_contains(key);
  if (!v) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) {
    auto u = v->get_uint64();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (!v->is_double()) return 0;
  double d = std::trunc(v->get_double());
  if (std::isnan(d)) return 0;
  // Out-of-range values saturate rather than overflow.
  if (d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

std::vector<std::string> stringsParam(const json::Object& params, std::string_view key) {
  std::vector<std::string> out;
  const json::Value* v = params.if_contains(key);
  if (!v || !v->is_array()) return out;
  for (const auto& item : v->get_array())
    if (item.is_string()) out.emplace_back(item.get_string());
  return out;
}

json::Object errorResult(const Error& err) {
  json::Object o;
  o["error"] = err.Text();
  return o;
}

json::Object success() {
  json::Object o;
  o["success"] = true;
  return o;
}

}  // namespace

BrainService::BrainService(std::shared_ptr<const agentic::Client> client)
    : client_(std::move(client)) {}

Result<agentic::RememberResponse> BrainService::Remember(
    const Context& ctx, const std::string& content, const std::string& type,
    const std::string& project, const std::string& agent_id,
    const std::vector<std::string>& tags) const {
  agentic::RememberRequest req;
  req.Content = content;
  req.Type = type;
  req.Project = project;
  req.AgentID = agent_id;
  req.Tags = tags;
  return client_->Remember(ctx, req);
}

Result<agentic::RecallResponse> BrainService::Recall(const Context& ctx, const std::string& query,
                                                     std::int64_t top_k, const std::string& project,
                                                     const std::string& type,
                                                     const std::string& agent_id) const {
  agentic::RecallRequest req;
  req.Query = query;
  req.TopK = top_k;
  req.Project = project;
  req.Type = type;
  req.AgentID = agent_id;
  return client_->Recall(ctx, req);
}

Error BrainService::Forget(const Context& ctx, const std::string& id) const {
  return client_->Forget(ctx, id);
}

Error BrainService::EnsureCollection(const Context& ctx) const {
  return client_->EnsureCollection(ctx);
}

BrainService NewBrainService() {
  auto client = std::make_shared<agentic::Client>();
  const char* url = std::getenv("TAMO_API_URL");
  client->BaseURL = url && *url ? url : "http://localhost:8000";
  if (client->BaseURL.ends_with('/')) client->BaseURL.pop_back();
  const char* token = std::getenv("TAMO_API_TOKEN");
  client->Token = token ? token : "";
  client->HTTPClient = std::make_shared<const net::HttpClient>(
      net::ClientOptions{.timeout = std::chrono::seconds(30)});
  return BrainService(std::move(client));
}

json::Object executeBrainTool(const BrainService* svc, const Context& ctx, std::string_view name,
                              const json::Object& params) {
  if (!svc) {
    json::Object o;
    o["error"] = "brain service not configured";
    return o;
  }
  return executeBrainTool(*svc, ctx, name, params);
}

json::Object executeBrainTool(const BrainService& svc, const Context& ctx, std::string_view name,
                              const json::Object& params) {
  if (name == "brain_remember") {
    std::string type = stringParam(params, "type");
    if (type.empty()) type = "fact";
    auto resp =
        svc.Remember(ctx, stringParam(params, "content"), type, stringParam(params, "project"),
                     stringParam(params, "agent_id"), stringsParam(params, "tags"));
    if (!resp) return errorResult(resp.error());
    return json::FromMap({{"created_at", json::Value(resp->CreatedAt)},
                          {"id", json::Value(resp->ID)},
                          {"project", json::Value(resp->Project)},
                          {"type", json::Value(resp->Type)}});
  }
  if (name == "brain_recall") {
    std::int64_t top_k = numberParam(params, "top_k");
    if (top_k == 0) top_k = 5;
    auto resp = svc.Recall(ctx, stringParam(params, "query"), top_k, stringParam(params, "project"),
                           stringParam(params, "type"), stringParam(params, "agent_id"));
    if (!resp) return errorResult(resp.error());
    // Null when the service gave none; an empty list or map it gave is passed on.
    json::Value memories;
    if (resp->Memories) {
      json::Array a;
      for (const auto& m : *resp->Memories) a.push_back(agentic::ToJSON(m));
      memories = std::move(a);
    }
    json::Value scores;
    if (resp->Scores) {
      json::Object o;
      for (const auto& [k, v] : *resp->Scores) o[k] = v;
      scores = std::move(o);
    }
    return json::FromMap({{"memories", std::move(memories)}, {"scores", std::move(scores)}});
  }
  if (name == "brain_forget") {
    if (Error e = svc.Forget(ctx, stringParam(params, "id"))) return errorResult(e);
    return success();
  }
  if (name == "brain_ensure_collection") {
    if (Error e = svc.EnsureCollection(ctx)) return errorResult(e);
    return success();
  }
  json::Object o;
  o["error"] = "unknown brain tool";
  o["tool"] = name;
  return o;
}

}  // namespace tamo::ide
