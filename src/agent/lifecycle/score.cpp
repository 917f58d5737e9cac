#include "agent/lifecycle/client.h"

// The scoring endpoints. The health probe is the one request sent without an
// Authorization header.

namespace tamo::agentic {

using detail::OpError;

Result<ScoreResult> Client::ScoreContent(const Context& ctx, const ScoreContentRequest& req) const {
  if (req.Text.empty()) return Fail(OpError("ScoreContent", "text is required"));
  return fetchAs<ScoreResult>(ctx, {.op = "ScoreContent",
                                    .method = "POST",
                                    .url = BaseURL + "/v1/score/content",
                                    .body = ToJSON(req)});
}

Result<ScoreResult> Client::ScoreImprint(const Context& ctx, const ScoreImprintRequest& req) const {
  if (req.Text.empty()) return Fail(OpError("ScoreImprint", "text is required"));
  return fetchAs<ScoreResult>(ctx, {.op = "ScoreImprint",
                                    .method = "POST",
                                    .url = BaseURL + "/v1/score/imprint",
                                    .body = ToJSON(req)});
}

Result<ScoreHealthResponse> Client::ScoreHealth(const Context& ctx) const {
  return fetchAs<ScoreHealthResponse>(ctx, {.op = "ScoreHealth",
                                            .method = "GET",
                                            .url = BaseURL + "/v1/score/health",
                                            .authorize = false});
}

}  // namespace tamo::agentic
