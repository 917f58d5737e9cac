#include "agent/jobrunner/handlers/publish_draft.h"

#include "agent/jobrunner/handlers/common.h"

namespace tamo::jobrunner::handlers {

bool PublishDraftHandler::Match(const PipelineSignal& s) const {
  return s.IsDraft && s.PRState == "OPEN" && s.CheckStatus == "SUCCESS";
}

Result<ActionResult> PublishDraftHandler::Execute(const Context&, const PipelineSignal& s) {
  Execution run;
  Error e = forge_->SetPRDraft(s.RepoOwner, s.RepoName, s.PRNumber, false);
  if (e) return run.Finish(Name(), s, false, "publish draft failed: " + e.Text());
  return run.Finish(Name(), s, true);
}

}  // namespace tamo::jobrunner::handlers
