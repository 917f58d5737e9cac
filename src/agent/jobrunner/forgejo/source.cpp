#include "agent/jobrunner/forgejo/source.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>

#include "agent/jobrunner/forgejo/signals.h"
#include "base/parallel.h"
#include "base/quote.h"
#include "base/strings.h"
#include "log/errors.h"
#include "log/log.h"

namespace tamo::jobrunner::forgejo {
namespace {

// Commit statuses read at once for one repository.
constexpr size_t kStatusConcurrency = 4;

}  // namespace

Result<std::pair<std::string, std::string>> splitRepo(std::string_view full) {
  const size_t slash = full.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == full.size()) {
    return Fail(log::E("forgejo.splitRepo", "expected owner/repo format, got " + Quote(full)));
  }
  return std::pair{std::string(full.substr(0, slash)), std::string(full.substr(slash + 1))};
}

Result<std::vector<PipelineSignal>> ForgejoSource::Poll(const Context&) {
  // Each repository's outcome lands in its own slot and is taken up in
  // repository order afterwards, so signals and failure lines come out as a
  // poll that reads one repository after another would give them.
  struct Outcome {
    Result<std::pair<std::string, std::string>> parts = Fail(Error());
    Result<std::vector<PipelineSignal>> signals = std::vector<PipelineSignal>{};
  };
  std::vector<Outcome> outcomes(repos_.size());
  InFlightLimit limit(concurrency_);
  const std::shared_ptr<const forge::forgejo::Client>& api = forge_->API();
  std::atomic<uint64_t> throttled{api ? api->Throttled() : 0};
  ForEachBounded(
      repos_.size(), limit,
      [&](size_t i) {
        Outcome& o = outcomes[i];
        o.parts = splitRepo(repos_[i]);
        if (o.parts) o.signals = pollRepo(o.parts->first, o.parts->second);
      },
      [&] {
        if (!api) return;
        const uint64_t now = api->Throttled();
        uint64_t seen = throttled.load();
        if (now > seen && throttled.compare_exchange_strong(seen, now)) {
          limit.Halve();
          log::Warn("forge is shedding load, polling fewer repositories at once", "limit",
                    limit.Limit());
        }
      });
  std::vector<PipelineSignal> all;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    Outcome& o = outcomes[i];
    if (!o.parts) {
      log::Error("invalid repo format", "repo", repos_[i], "err", o.parts.error());
    } else if (!o.signals) {
      log::Error("poll repo failed", "repo", repos_[i], "err", o.signals.error());
    } else {
      for (auto& s : *o.signals) all.push_back(std::move(s));
    }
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
  auto issues = forge_->ListAllIssues(owner, repo, forge::ListIssuesOpts{"open", {}, 0, 0});
  if (!issues) return Fail(log::E("forgejo.pollRepo", "fetch issues", issues.error()));

  std::vector<epicInfo> epics;
  std::map<int64_t, const forge::Issue*> open;
  for (const auto& issue : *issues) {
    open.emplace(issue.number, &issue);
    for (const auto& label : issue.labels) {
      if (EqualFold(label.name, "epic")) {
        epics.push_back(epicInfo{issue.number, issue.body});
        break;
      }
    }
  }
  std::vector<PipelineSignal> signals;
  if (epics.empty()) return signals;

  auto prs = forge_->ListPullRequests(owner, repo, "all");
  if (!prs) return Fail(log::E("forgejo.pollRepo", "fetch PRs", prs.error()));

  std::vector<std::pair<size_t, const forge::PullRequest*>> statuses;  // signal, its PR
  for (const epicInfo& epic : epics) {
    std::set<int64_t> seen;  // a child listed twice is one child
    for (int64_t child : parseEpicChildren(epic.Body).first) {
      if (!seen.insert(child).second) continue;
      if (const forge::PullRequest* pr = findLinkedPR(*prs, child)) {
        if (mergeabilityPending(*pr)) {
          log::Debug("mergeability not known yet", "repo", owner + "/" + repo, "pr", pr->number);
          continue;
        }
        if (needsCheckStatus(*pr)) statuses.emplace_back(signals.size(), pr);
        signals.push_back(prSignal(owner, repo, epic, child, *pr));
        continue;
      }
      // The listing holds every open issue with its assignees: a child missing
      // from it is closed (or no issue), and there is nothing to code for it.
      auto found = open.find(child);
      if (found == open.end()) continue;
      const forge::Issue& issue = *found->second;
      if (issue.assignees.empty() || issue.assignees.front().login.empty()) continue;
      PipelineSignal s;
      s.EpicNumber = epic.Number;
      s.ChildNumber = child;
      s.RepoOwner = owner;
      s.RepoName = repo;
      s.NeedsCoding = true;
      s.Assignee = issue.assignees.front().login;
      s.IssueTitle = issue.title;
      s.IssueBody = issue.body;
      signals.push_back(std::move(s));
    }
  }
  // The statuses are independent reads: they go side by side.
  InFlightLimit limit(kStatusConcurrency);
  ForEachBounded(statuses.size(), limit, [&](size_t i) {
    auto [at, pr] = statuses[i];
    signals[at].CheckStatus = mapCombinedStatus(*forge_, owner, repo, *pr);
  });
  return signals;
}

std::string reportText(const ActionResult& result) {
  std::string text =
      fmt::format("**jobrunner** `{}` {} for #{} (PR #{})", result.Action,
                  result.Success ? "succeeded" : "failed", result.ChildNumber, result.PRNumber);
  if (!result.Error.empty()) text += "\n\n```\n" + result.Error + "\n```";
  return text;
}

std::optional<int64_t> reportedChild(std::string_view body) {
  constexpr std::string_view kHead = "**jobrunner** `";
  if (!StartsWith(body, kHead)) return std::nullopt;
  const size_t tick = body.find('`', kHead.size());
  if (tick == std::string_view::npos) return std::nullopt;
  const size_t line_end = body.find('\n');
  std::string_view line = body.substr(0, line_end);
  const size_t hash = line.find(" for #", tick);
  if (hash == std::string_view::npos) return std::nullopt;
  const size_t digits = hash + 6;
  const size_t close = line.find(" (PR #", digits);
  if (close == std::string_view::npos) return std::nullopt;
  long long child = 0;
  if (!ParseInt64(line.substr(digits, close - digits), child)) return std::nullopt;
  return child;
}

std::map<int64_t, std::string>* ForgejoSource::lastReports(const std::string& owner,
                                                           const std::string& repo, int64_t epic) {
  const std::string key = fmt::format("{}/{}#{}", owner, repo, epic);
  if (auto it = reports_.find(key); it != reports_.end()) return &it->second;
  if (self_.empty()) {
    auto me = forge_->GetCurrentUser();
    if (!me) {
      log::Warn("cannot tell earlier reports apart", "err", me.error());
      return nullptr;
    }
    self_ = me->login;
  }
  auto comments = forge_->ListIssueComments(owner, repo, epic);
  if (!comments) {
    log::Warn("cannot read earlier reports", "repo", owner + "/" + repo, "epic", epic, "err",
              comments.error());
    return nullptr;
  }
  std::map<int64_t, std::string> last;
  for (const auto& c : *comments) {
    if (!c.user || !EqualFold(c.user->login, self_)) continue;
    if (auto child = reportedChild(c.body)) last[*child] = c.body;
  }
  return &reports_.emplace(key, std::move(last)).first->second;
}

Error ForgejoSource::Report(const Context&, const ActionResult* result) {
  if (result == nullptr) return {};
  // A result that names no repository (the dispatch handler's "already
  // processed" skip) has no epic to comment on; posting it would only fail.
  if (result->RepoOwner.empty() || result->RepoName.empty()) return {};
  const std::string text = reportText(*result);
  std::lock_guard lock(mu_);
  // The epic hears of a child only when the outcome differs from what it was
  // told last; that is read from the epic's comments, so it holds over restarts.
  std::map<int64_t, std::string>* last =
      lastReports(result->RepoOwner, result->RepoName, result->EpicNumber);
  if (last) {
    auto it = last->find(result->ChildNumber);
    if (it != last->end() && it->second == text) return {};
  }
  auto posted =
      forge_->CreateIssueComment(result->RepoOwner, result->RepoName, result->EpicNumber, text);
  if (!posted) return posted.error();
  if (last) (*last)[result->ChildNumber] = text;
  return {};
}

}  // namespace tamo::jobrunner::forgejo
