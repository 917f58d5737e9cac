#include "agent/jobrunner/handlers/enable_auto_merge.h"

#include "agent/jobrunner/handlers/common.h"

namespace tamo::jobrunner::handlers {

bool EnableAutoMergeHandler::Match(const PipelineSignal& s) const {
  return s.PRState == "OPEN" && !s.IsDraft && s.Mergeable == "MERGEABLE" &&
         s.CheckStatus == "SUCCESS" && s.ThreadsResolved >= s.ThreadsTotal;
}

Result<ActionResult> EnableAutoMergeHandler::Execute(const Context&, const PipelineSignal& s) {
  Execution run;
  if (Error e = forge_->MergePullRequest(s.RepoOwner, s.RepoName, s.PRNumber, "squash")) {
    return run.Finish(Name(), s, false, "merge failed: " + e.Text());
  }
  return run.Finish(Name(), s, true);
}

}  // namespace tamo::jobrunner::handlers
