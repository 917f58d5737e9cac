#include "agent/jobrunner/handlers/send_fix_command.h"

#include "agent/jobrunner/handlers/common.h"

namespace tamo::jobrunner::handlers {

bool SendFixCommandHandler::Match(const PipelineSignal& s) const {
  return s.PRState == "OPEN" &&
         (s.Mergeable == "CONFLICTING" || (s.HasUnresolvedThreads() && s.CheckStatus == "FAILURE"));
}

Result<ActionResult> SendFixCommandHandler::Execute(const Context&, const PipelineSignal& s) {
  Execution run;
  const char* text = s.Mergeable == "CONFLICTING" ? "Can you fix the merge conflict?"
                                                  : "Can you fix the code reviews?";
  auto posted = forge_->CreateIssueComment(s.RepoOwner, s.RepoName, s.PRNumber, text);
  if (!posted) return run.Finish(Name(), s, false, "post comment failed: " + posted.error().Text());
  return run.Finish(Name(), s, true);
}

}  // namespace tamo::jobrunner::handlers
