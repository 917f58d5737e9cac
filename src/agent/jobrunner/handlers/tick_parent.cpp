#include "agent/jobrunner/handlers/tick_parent.h"

#include "agent/jobrunner/forgejo/signals.h"
#include "agent/jobrunner/handlers/common.h"

namespace tamo::jobrunner::handlers {

bool TickParentHandler::Match(const PipelineSignal& s) const { return s.PRState == "MERGED"; }

Result<ActionResult> TickParentHandler::Execute(const Context&, const PipelineSignal& s) {
  Execution run;
  // The child is closed first: interrupted after the close, the epic still lists
  // it unticked, its merged pull request still yields a signal, and the next
  // cycle finishes the tick. The other order would leave a ticked, open child
  // that no cycle looks at again.
  if (Error e = forge_->CloseIssue(s.RepoOwner, s.RepoName, s.ChildNumber)) {
    return run.Finish(Name(), s, false, "close child issue failed: " + e.Text());
  }
  auto epic = forge_->GetIssue(s.RepoOwner, s.RepoName, s.EpicNumber);
  if (!epic) return run.Finish(Name(), s, false, "fetch epic failed: " + epic.error().Text());

  // The item the checklist parser read for this child, whatever its digits.
  std::string body = epic->body;
  const size_t pos = forgejo::findUncheckedItem(body, s.ChildNumber);
  if (pos == std::string::npos) return run.Finish(Name(), s, true);
  body[pos + 3] = 'x';

  forge::EditIssueOption edit;
  edit.body = body;
  if (auto edited = forge_->EditIssue(s.RepoOwner, s.RepoName, s.EpicNumber, edit); !edited) {
    return run.Finish(Name(), s, false, "edit epic failed: " + edited.error().Text());
  }
  return run.Finish(Name(), s, true);
}

}  // namespace tamo::jobrunner::handlers
