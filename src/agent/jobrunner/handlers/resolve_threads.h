#pragma once

#include <memory>
#include <string>

#include "agent/jobrunner/types.h"
#include "scm/forge/client.h"

namespace tamo::jobrunner::handlers {

// Dismisses stale, undismissed change requests on an open pull request with
// unresolved threads.
class DismissReviewsHandler : public JobHandler {
 public:
  // `forge` must outlive the handler.
  explicit DismissReviewsHandler(const forge::Client& forge) : forge_(&forge) {}
  Result<ActionResult> Execute(const Context& ctx, const PipelineSignal& signal) override;
  bool Match(const PipelineSignal& signal) const override;
  std::string Name() const override { return "dismiss_reviews"; }

 private:
  const forge::Client* forge_;
};

inline std::unique_ptr<DismissReviewsHandler> NewDismissReviewsHandler(const forge::Client& forge) {
  return std::make_unique<DismissReviewsHandler>(forge);
}

}  // namespace tamo::jobrunner::handlers
