#include "agent/jobrunner/handlers/tick_parent.h"

#include <fmt/format.h>

#include "agent/jobrunner/handlers/common.h"

namespace tamo::jobrunner::handlers {
namespace {

// The first occurrence of `item` not followed by another digit, so that the
// item of child 5 is not taken for that of child 50.
size_t findItem(const std::string& body, const std::string& item) {
  for (size_t pos = body.find(item); pos != std::string::npos; pos = body.find(item, pos + 1)) {
    const size_t end = pos + item.size();
    if (end >= body.size() || body[end] < '0' || body[end] > '9') return pos;
  }
  return std::string::npos;
}

}  // namespace

bool TickParentHandler::Match(const PipelineSignal& s) const { return s.PRState == "MERGED"; }

Result<ActionResult> TickParentHandler::Execute(const Context&, const PipelineSignal& s) {
  Execution run;
  auto epic = forge_->GetIssue(s.RepoOwner, s.RepoName, s.EpicNumber);
  if (!epic) return Fail(Wrap("tick_parent: fetch epic: ", epic.error()));

  const std::string unchecked = fmt::format("- [ ] #{}", s.ChildNumber);
  const std::string checked = fmt::format("- [x] #{}", s.ChildNumber);
  std::string body = epic->body;
  const size_t pos = findItem(body, unchecked);
  if (pos == std::string::npos) return run.Finish(Name(), s, true);
  body.replace(pos, unchecked.size(), checked);

  forge::EditIssueOption edit;
  edit.body = body;
  if (auto edited = forge_->EditIssue(s.RepoOwner, s.RepoName, s.EpicNumber, edit); !edited) {
    return run.Finish(Name(), s, false, "edit epic failed: " + edited.error().Text());
  }
  if (Error e = forge_->CloseIssue(s.RepoOwner, s.RepoName, s.ChildNumber)) {
    return run.Finish(Name(), s, false, "close child issue failed: " + e.Text());
  }
  return run.Finish(Name(), s, true);
}

}  // namespace tamo::jobrunner::handlers
