#include "agent/jobrunner/handlers/send_fix_command.h"

#include <fmt/format.h>

#include "agent/jobrunner/handlers/common.h"
#include "base/strings.h"

namespace tamo::jobrunner::handlers {

bool SendFixCommandHandler::Match(const PipelineSignal& s) const {
  return s.PRState == "OPEN" &&
         (s.Mergeable == "CONFLICTING" || (s.HasUnresolvedThreads() && s.CheckStatus == "FAILURE"));
}

Result<bool> SendFixCommandHandler::standing(const PipelineSignal& s, const std::string& text) {
  const std::string key = fmt::format("{}/{}#{}", s.RepoOwner, s.RepoName, s.PRNumber);
  std::lock_guard lock(mu_);
  if (auto it = asked_.find(key); it != asked_.end()) {
    // A new head commit calls for new requests.
    return it->second.head == s.LastCommitSHA && it->second.texts.count(text) > 0;
  }
  if (self_.empty()) {
    auto me = forge_->GetCurrentUser();
    if (!me) return Fail(Wrap("send_fix_command: current user: ", me.error()));
    self_ = me->login;
  }
  auto comments = forge_->ListIssueComments(s.RepoOwner, s.RepoName, s.PRNumber);
  if (!comments) return Fail(Wrap("send_fix_command: list comments: ", comments.error()));
  // Whatever this user asked before counts as asked for the head seen now.
  Asked& asked = asked_[key];
  asked.head = s.LastCommitSHA;
  for (const auto& c : *comments) {
    if (c.user && EqualFold(c.user->login, self_)) asked.texts.emplace(TrimSpace(c.body));
  }
  return asked.texts.count(text) > 0;
}

Result<ActionResult> SendFixCommandHandler::Execute(const Context&, const PipelineSignal& s) {
  Execution run;
  const std::string text = s.Mergeable == "CONFLICTING" ? "Can you fix the merge conflict?"
                                                        : "Can you fix the code reviews?";
  auto stands = standing(s, text);
  if (!stands) return Fail(stands.error());
  if (*stands) return Fail(ErrNoAction());
  auto posted = forge_->CreateIssueComment(s.RepoOwner, s.RepoName, s.PRNumber, text);
  if (!posted) return run.Finish(Name(), s, false, "post comment failed: " + posted.error().Text());
  {
    std::lock_guard lock(mu_);
    Asked& asked = asked_[fmt::format("{}/{}#{}", s.RepoOwner, s.RepoName, s.PRNumber)];
    if (asked.head != s.LastCommitSHA) asked = Asked{s.LastCommitSHA, {}};
    asked.texts.insert(text);
  }
  return run.Finish(Name(), s, true);
}

}  // namespace tamo::jobrunner::handlers
