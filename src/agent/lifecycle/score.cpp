#include "agent/lifecycle/client.h"

// The scoring endpoints. The health probe is the one request sent without an
// Authorization header.

namespace tamo::agentic {

using detail::Marshal;
using detail::OpError;

Result<ScoreResult> Client::ScoreContent(const Context& ctx, const ScoreContentRequest& req) const {
  if (req.Text.empty()) return Fail(OpError("ScoreContent", "text is required"));
  auto body = Marshal(ToJSON(req));
  if (!body) return Fail(OpError("ScoreContent", "failed to marshal request", body.error()));
  return fetchAs<ScoreResult>(ctx, {.op = "ScoreContent",
                                    .method = "POST",
                                    .url = BaseURL + "/v1/score/content",
                                    .body = std::move(*body)});
}

Result<ScoreResult> Client::ScoreImprint(const Context& ctx, const ScoreImprintRequest& req) const {
  if (req.Text.empty()) return Fail(OpError("ScoreImprint", "text is required"));
  auto body = Marshal(ToJSON(req));
  if (!body) return Fail(OpError("ScoreImprint", "failed to marshal request", body.error()));
  return fetchAs<ScoreResult>(ctx, {.op = "ScoreImprint",
                                    .method = "POST",
                                    .url = BaseURL + "/v1/score/imprint",
                                    .body = std::move(*body)});
}

Result<ScoreHealthResponse> Client::ScoreHealth(const Context& ctx) const {
  return fetchAs<ScoreHealthResponse>(ctx, {.op = "ScoreHealth",
                                            .method = "GET",
                                            .url = BaseURL + "/v1/score/health",
                                            .authorize = false});
}

}  // namespace tamo::agentic
