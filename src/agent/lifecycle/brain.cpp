#include <fmt/format.h>

#include "agent/lifecycle/client.h"
#include "log/errors.h"

// The memory ("brain") endpoints and the health probe.

namespace tamo::agentic {

using detail::OpError;

Result<RememberResponse> Client::Remember(const Context& ctx, const RememberRequest& req) const {
  if (req.Content.empty()) return Fail(OpError("Remember", "content is required"));
  if (req.Type.empty()) return Fail(OpError("Remember", "type is required"));
  return fetchAs<RememberResponse>(ctx, {.op = "Remember",
                                         .method = "POST",
                                         .url = BaseURL + "/v1/brain/remember",
                                         .body = ToJSON(req)});
}

Result<RecallResponse> Client::Recall(const Context& ctx, const RecallRequest& req) const {
  if (req.Query.empty()) return Fail(OpError("Recall", "query is required"));
  return fetchAs<RecallResponse>(
      ctx,
      {.op = "Recall", .method = "POST", .url = BaseURL + "/v1/brain/recall", .body = ToJSON(req)});
}

Error Client::Forget(const Context& ctx, std::string_view memory_id) const {
  if (memory_id.empty()) return OpError("Forget", "memory ID is required");
  auto resp = exchange(ctx, {.op = "Forget",
                             .method = "DELETE",
                             .url = BaseURL + "/v1/brain/forget/" + EscapeSegment(memory_id)});
  return resp ? Error() : resp.error();
}

Error Client::EnsureCollection(const Context& ctx) const {
  auto resp = exchange(
      ctx, {.op = "EnsureCollection", .method = "POST", .url = BaseURL + "/v1/brain/collections"});
  return resp ? Error() : resp.error();
}

Error Client::Ping(const Context& ctx) const {
  auto resp = send(ctx, {.op = "Ping", .method = "GET", .url = BaseURL + "/v1/health"});
  if (!resp) return resp.error();
  if (resp->status >= 400)
    return OpError("Ping", fmt::format("server returned status {}", resp->status));
  return {};
}

}  // namespace tamo::agentic
