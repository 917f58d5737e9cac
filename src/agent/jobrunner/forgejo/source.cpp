#include "agent/jobrunner/forgejo/source.h"

#include <fmt/format.h>

#include <algorithm>

#include "agent/jobrunner/forgejo/signals.h"
#include "base/quote.h"
#include "base/strings.h"
#include "log/errors.h"
#include "log/log.h"

namespace tamo::jobrunner::forgejo {

Result<std::pair<std::string, std::string>> splitRepo(std::string_view full) {
  const size_t slash = full.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == full.size()) {
    return Fail(log::E("forgejo.splitRepo", "expected owner/repo format, got " + Quote(full)));
  }
  return std::pair{std::string(full.substr(0, slash)), std::string(full.substr(slash + 1))};
}

Result<std::vector<PipelineSignal>> ForgejoSource::Poll(const Context&) {
  std::vector<PipelineSignal> all;
  for (const std::string& entry : repos_) {
    auto parts = splitRepo(entry);
    if (!parts) {
      log::Error("invalid repo format", "repo", entry, "err", parts.error());
      continue;
    }
    auto signals = pollRepo(parts->first, parts->second);
    if (!signals) {
      log::Error("poll repo failed", "repo", entry, "err", signals.error());
      continue;
    }
    for (auto& s : *signals) all.push_back(std::move(s));
  }
  return all;
}

bool ForgejoSource::Polls(std::string_view repo) const {
  return std::any_of(repos_.begin(), repos_.end(),
                     [&](const std::string& r) { return EqualFold(r, repo); });
}

Result<std::vector<PipelineSignal>> ForgejoSource::PollRepo(const Context&, std::string_view repo) {
  auto entry = std::find_if(repos_.begin(), repos_.end(),
                            [&](const std::string& r) { return EqualFold(r, repo); });
  if (entry == repos_.end()) return std::vector<PipelineSignal>{};
  auto parts = splitRepo(*entry);
  if (!parts) return Fail(parts.error());
  return pollRepo(parts->first, parts->second);
}

Result<std::vector<PipelineSignal>> ForgejoSource::pollRepo(const std::string& owner,
                                                            const std::string& repo) const {
  auto issues = forge_->ListIssues(owner, repo, forge::ListIssuesOpts{"open", {}, 0, 0});
  if (!issues) return Fail(log::E("forgejo.pollRepo", "fetch issues", issues.error()));

  std::vector<epicInfo> epics;
  for (const auto& issue : *issues) {
    for (const auto& label : issue.labels) {
      if (label.name == "epic") {
        epics.push_back(epicInfo{issue.number, issue.body});
        break;
      }
    }
  }
  std::vector<PipelineSignal> signals;
  if (epics.empty()) return signals;

  auto prs = forge_->ListPullRequests(owner, repo, "all");
  if (!prs) return Fail(log::E("forgejo.pollRepo", "fetch PRs", prs.error()));

  for (const epicInfo& epic : epics) {
    for (int64_t child : parseEpicChildren(epic.Body).first) {
      if (const forge::PullRequest* pr = findLinkedPR(*prs, child)) {
        signals.push_back(buildSignal(*forge_, owner, repo, epic, child, *pr));
        continue;
      }
      auto issue = forge_->GetIssue(owner, repo, child);
      if (!issue) {
        log::Error("fetch child issue failed", "repo", owner + "/" + repo, "issue", child, "err",
                   issue.error());
        continue;
      }
      if (issue->assignees.empty() || issue->assignees.front().login.empty()) continue;
      PipelineSignal s;
      s.EpicNumber = epic.Number;
      s.ChildNumber = child;
      s.RepoOwner = owner;
      s.RepoName = repo;
      s.NeedsCoding = true;
      s.Assignee = issue->assignees.front().login;
      s.IssueTitle = issue->title;
      s.IssueBody = issue->body;
      signals.push_back(std::move(s));
    }
  }
  return signals;
}

std::string reportText(const ActionResult& result) {
  std::string text =
      fmt::format("**jobrunner** `{}` {} for #{} (PR #{})", result.Action,
                  result.Success ? "succeeded" : "failed", result.ChildNumber, result.PRNumber);
  if (!result.Error.empty()) text += "\n\n```\n" + result.Error + "\n```";
  return text;
}

Error ForgejoSource::Report(const Context&, const ActionResult* result) {
  if (result == nullptr) return {};
  // A result that names no repository (the dispatch handler's "already
  // processed" skip) has no epic to comment on; posting it would only fail.
  if (result->RepoOwner.empty() || result->RepoName.empty()) return {};
  auto posted = forge_->CreateIssueComment(result->RepoOwner, result->RepoName, result->EpicNumber,
                                           reportText(*result));
  if (!posted) return posted.error();
  return {};
}

}  // namespace tamo::jobrunner::forgejo
