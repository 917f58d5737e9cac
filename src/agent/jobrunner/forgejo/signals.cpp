#include "agent/jobrunner/forgejo/signals.h"

#include "base/strings.h"
#include "log/log.h"

namespace tamo::jobrunner::forgejo {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the run of ASCII digits at s[i].
size_t digitsAt(std::string_view s, size_t i) {
  size_t n = 0;
  while (i + n < s.size() && isDigit(s[i + n])) ++n;
  return n;
}

// Calls visit(position, checked, number) for each item of the checklist: the
// leftmost, non-overlapping matches of `- \[([ x])\] #(\d+)` whose digits fit
// 64 bits.
template <class Visit>
void eachItem(std::string_view body, const Visit& visit) {
  size_t i = 0;
  while (i + 7 <= body.size()) {
    const bool head = body.compare(i, 3, "- [") == 0 &&
                      (body[i + 3] == ' ' || body[i + 3] == 'x') &&
                      body.compare(i + 4, 3, "] #") == 0;
    const size_t n = head ? digitsAt(body, i + 7) : 0;
    if (n == 0) {
      ++i;
      continue;
    }
    long long number = 0;
    if (ParseInt64(body.substr(i + 7, n), number)) {
      if (!visit(i, body[i + 3] == 'x', static_cast<int64_t>(number))) return;
    }
    i += 7 + n;
  }
}

}  // namespace

std::pair<std::vector<int64_t>, std::vector<int64_t>> parseEpicChildren(std::string_view body) {
  std::vector<int64_t> unchecked, checked;
  eachItem(body, [&](size_t, bool is_checked, int64_t number) {
    (is_checked ? checked : unchecked).push_back(number);
    return true;
  });
  return {std::move(unchecked), std::move(checked)};
}

size_t findUncheckedItem(std::string_view body, int64_t child) {
  size_t found = std::string_view::npos;
  eachItem(body, [&](size_t pos, bool is_checked, int64_t number) {
    if (is_checked || number != child) return true;
    found = pos;
    return false;
  });
  return found;
}

const forge::PullRequest* findLinkedPR(const std::vector<forge::PullRequest>& pullRequests,
                                       int64_t child) {
  const std::string want = std::to_string(child);
  for (const auto& pr : pullRequests) {
    std::string_view body = pr.body;
    for (size_t i = 0; i < body.size(); ++i) {
      if (body[i] != '#') continue;
      const size_t n = digitsAt(body, i + 1);
      if (n == 0) continue;
      if (body.substr(i + 1, n) == want) return &pr;
      i += n;
    }
  }
  return nullptr;
}

std::string mapPRState(const forge::PullRequest& pr) {
  if (pr.merged) return "MERGED";
  if (pr.state == "open") return "OPEN";
  return "CLOSED";
}

std::string mapMergeable(const forge::PullRequest& pr) {
  // Forgejo answers false for every draft, so for a draft the flag says nothing.
  if (pr.merged || !pr.mergeable || pr.draft) return "UNKNOWN";
  return *pr.mergeable ? "MERGEABLE" : "CONFLICTING";
}

bool mergeabilityPending(const forge::PullRequest& pr) {
  return !pr.merged && pr.state == "open" && !pr.mergeable;
}

bool needsCheckStatus(const forge::PullRequest& pr) {
  if (pr.merged || pr.state != "open" || !pr.mergeable) return false;
  return pr.draft || *pr.mergeable;
}

std::string mapCombinedStatus(const forge::Client& forge, const std::string& owner,
                              const std::string& repo, const forge::PullRequest& pr) {
  if (!pr.head || pr.head->sha.empty()) return "PENDING";
  auto status = forge.GetCombinedStatus(owner, repo, pr.head->sha);
  if (!status) {
    log::Error("fetch combined status failed", "repo", owner + "/" + repo, "sha", pr.head->sha,
               "err", status.error());
    return "PENDING";
  }
  if (status->total_count == 0) return "PENDING";
  if (status->state == "success") return "SUCCESS";
  if (status->state == "failure" || status->state == "error") return "FAILURE";
  return "PENDING";
}

PipelineSignal prSignal(const std::string& owner, const std::string& repo, const epicInfo& epic,
                        int64_t child, const forge::PullRequest& pr) {
  PipelineSignal s;
  s.EpicNumber = epic.Number;
  s.ChildNumber = child;
  s.PRNumber = pr.number;
  s.RepoOwner = owner;
  s.RepoName = repo;
  s.PRState = mapPRState(pr);
  s.IsDraft = pr.draft;
  s.Mergeable = mapMergeable(pr);
  if (pr.head) s.LastCommitSHA = pr.head->sha;
  return s;
}

}  // namespace tamo::jobrunner::forgejo
