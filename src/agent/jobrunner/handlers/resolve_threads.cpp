#include "agent/jobrunner/handlers/resolve_threads.h"

#include <fmt/format.h>

#include "agent/jobrunner/handlers/common.h"

namespace tamo::jobrunner::handlers {

bool DismissReviewsHandler::Match(const PipelineSignal& s) const {
  return s.PRState == "OPEN" && s.HasUnresolvedThreads();
}

Result<ActionResult> DismissReviewsHandler::Execute(const Context&, const PipelineSignal& s) {
  Execution run;
  auto reviews = forge_->ListPRReviews(s.RepoOwner, s.RepoName, s.PRNumber);
  if (!reviews) return Fail(Wrap("dismiss_reviews: list reviews: ", reviews.error()));

  std::vector<Error> failures;
  for (const auto& review : *reviews) {
    if (review.state != "REQUEST_CHANGES" || review.dismissed || !review.stale) continue;
    if (Error e = forge_->DismissReview(s.RepoOwner, s.RepoName, s.PRNumber, review.id,
                                        "Automatically dismissed: review is stale after new "
                                        "commits")) {
      failures.push_back(e);
    }
  }
  if (!failures.empty()) {
    return run.Finish(Name(), s, false,
                      fmt::format("failed to dismiss {} review(s): {}", failures.size(),
                                  failures.front().Text()));
  }
  return run.Finish(Name(), s, true);
}

}  // namespace tamo::jobrunner::handlers
