#include "agent/lifecycle/client.h"

// The session endpoints. EndSession hands an unsuccessful status back as the
// bare APIError.

namespace tamo::agentic {

using detail::OpError;
using detail::WithQuery;

namespace {

std::string sessionURL(const std::string& base, std::string_view id) {
  return base + "/v1/sessions/" + EscapeSegment(id);
}

}  // namespace

Result<std::vector<Session>> Client::ListSessions(const Context& ctx,
                                                  const ListSessionOptions& opts) const {
  std::map<std::string, std::string> q;
  if (!opts.Status.empty()) q["status"] = opts.Status;
  if (!opts.PlanSlug.empty()) q["plan_slug"] = opts.PlanSlug;
  if (opts.Limit > 0) q["limit"] = std::to_string(opts.Limit);
  auto list = fetchAs<sessionListResponse>(
      ctx, {.op = "ListSessions", .method = "GET", .url = WithQuery(BaseURL + "/v1/sessions", q)});
  if (!list) return Fail(list.error());
  return std::move(list->Sessions);
}

Result<Session> Client::GetSession(const Context& ctx, std::string_view id) const {
  if (id.empty()) return Fail(OpError("GetSession", "session ID is required"));
  return fetchAs<Session>(ctx,
                          {.op = "GetSession", .method = "GET", .url = sessionURL(BaseURL, id)});
}

Result<sessionStartResponse> Client::StartSession(const Context& ctx,
                                                  const StartSessionRequest& req) const {
  if (req.AgentType.empty()) return Fail(OpError("StartSession", "agent_type is required"));
  return fetchAs<sessionStartResponse>(ctx, {.op = "StartSession",
                                             .method = "POST",
                                             .url = BaseURL + "/v1/sessions",
                                             .body = ToJSON(req)});
}

Error Client::EndSession(const Context& ctx, std::string_view id, std::string_view status,
                         std::string_view summary) const {
  if (id.empty()) return OpError("EndSession", "session ID is required");
  if (status.empty()) return OpError("EndSession", "status is required");
  return exchangeBare(
      ctx, {.op = "EndSession",
            .method = "POST",
            .url = sessionURL(BaseURL, id) + "/end",
            .body = ToJSON(EndSessionRequest{std::string(status), std::string(summary)})});
}

Result<sessionContinueResponse> Client::ContinueSession(const Context& ctx,
                                                        std::string_view previous_id,
                                                        std::string_view agent_type) const {
  if (previous_id.empty())
    return Fail(OpError("ContinueSession", "previous session ID is required"));
  if (agent_type.empty()) return Fail(OpError("ContinueSession", "agent_type is required"));
  json::Object o;
  o["agent_type"] = agent_type;
  return fetchAs<sessionContinueResponse>(ctx,
                                          {.op = "ContinueSession",
                                           .method = "POST",
                                           .url = sessionURL(BaseURL, previous_id) + "/continue",
                                           .body = o});
}

}  // namespace tamo::agentic
