#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "log/errors.h"
#include "scm/forge/client.h"
#include "scm/forge/internal.h"

namespace tamo::forge {
namespace {

std::string prState(std::string_view state) {
  return (state == "closed" || state == "all") ? std::string(state) : "open";
}

}  // namespace

Result<std::vector<PullRequest>> Client::ListPullRequests(std::string_view owner,
                                                          std::string_view repo,
                                                          std::string_view state) const {
  forgejo::ListPullRequestsOptions o;
  o.state = prState(state);
  auto r = detail::allPages<PullRequest>(
      [&](const forgejo::ListOptions& page) {
        o.list = page;
        return api_->ListRepoPullRequests(owner, repo, o);
      },
      "forge.ListPullRequests");
  if (!r) return Fail(log::E("forge.ListPullRequests", "failed to list pull requests", r.error()));
  return std::move(*r);
}

Seq<PullRequest> Client::ListPullRequestsIter(std::string_view owner, std::string_view repo,
                                              std::string_view state) const {
  forgejo::ListPullRequestsOptions o;
  o.state = prState(state);
  return detail::pagedSeq<PullRequest>(
      [api = api_, owner = std::string(owner), repo = std::string(repo),
       o](const forgejo::ListOptions& page) {
        forgejo::ListPullRequestsOptions paged = o;
        paged.list = page;
        return api->ListRepoPullRequests(owner, repo, paged);
      },
      "forge.ListPullRequests", "failed to list pull requests");
}

Result<PullRequest> Client::GetPullRequest(std::string_view owner, std::string_view repo,
                                           int64_t number) const {
  auto r = api_->GetPullRequest(owner, repo, number);
  if (!r) return Fail(log::E("forge.GetPullRequest", "failed to get pull request", r.error()));
  return std::move(*r);
}

Result<PullRequest> Client::CreatePullRequest(std::string_view owner, std::string_view repo,
                                              const CreatePullRequestOption& options) const {
  auto r = api_->CreatePullRequest(owner, repo, options);
  if (!r) {
    return Fail(log::E("forge.CreatePullRequest", "failed to create pull request", r.error()));
  }
  return std::move(*r);
}

Result<CombinedStatus> Client::GetCombinedStatus(std::string_view owner, std::string_view repo,
                                                 std::string_view ref) const {
  auto r = api_->GetCombinedStatus(owner, repo, ref);
  if (!r) {
    return Fail(log::E("forge.GetCombinedStatus", "failed to get combined status", r.error()));
  }
  return std::move(*r);
}

Result<std::vector<PullReview>> Client::ListPRReviews(std::string_view owner, std::string_view repo,
                                                      int64_t number) const {
  auto r = detail::allPages<PullReview>(
      [&](const forgejo::ListOptions& page) {
        return api_->ListPullReviews(owner, repo, number, page);
      },
      "forge.ListPRReviews");
  if (!r) return Fail(log::E("forge.ListPRReviews", "failed to list reviews", r.error()));
  return std::move(*r);
}

Error Client::DismissReview(std::string_view owner, std::string_view repo, int64_t number,
                            int64_t review_id, std::string_view message) const {
  auto r = api_->DismissPullReview(owner, repo, number, review_id,
                                   forgejo::DismissPullReviewOptions{std::string(message)});
  if (!r) return log::E("forge.DismissReview", "failed to dismiss review", r.error());
  return {};
}

Error Client::MergePullRequest(std::string_view owner, std::string_view repo, int64_t number,
                               std::string_view method) const {
  forgejo::MergePullRequestOption o;
  o.style = (method == "rebase" || method == "squash") ? std::string(method) : "merge";
  o.delete_branch_after_merge = true;
  auto merged = api_->MergePullRequest(owner, repo, number, o);
  if (!merged) {
    return log::E("forge.MergePullRequest", "failed to merge pull request", merged.error());
  }
  if (!*merged) {
    return log::E("forge.MergePullRequest",
                  fmt::format("merge returned false for {}/{}#{}", owner, repo, number));
  }
  return {};
}

std::string DraftTitle(std::string_view title, bool draft) {
  std::string_view rest = title;
  bool stripped = true;
  while (stripped) {
    stripped = false;
    for (std::string_view prefix : {"WIP:", "[WIP]"}) {
      if (rest.size() >= prefix.size() && EqualFold(rest.substr(0, prefix.size()), prefix)) {
        rest.remove_prefix(prefix.size());
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
          rest.remove_prefix(1);
        stripped = true;
      }
    }
  }
  return draft ? "WIP: " + std::string(rest) : std::string(rest);
}

Error Client::SetPRDraft(std::string_view owner, std::string_view repo, int64_t number,
                         bool draft) const {
  constexpr const char* kOp = "forge.SetPRDraft";
  constexpr const char* kMsg = "failed to update draft status";
  auto o = forgejo::PathSegment(owner);
  auto r = forgejo::PathSegment(repo);
  if (!o || !r) return log::E(kOp, "create request", !o ? o.error() : r.error());
  auto pr = api_->GetPullRequest(owner, repo, number);
  if (!pr) return log::E(kOp, kMsg, pr.error());
  if (pr->draft == draft) return {};
  const std::string title = DraftTitle(pr->title, draft);
  // Forgejo keeps an empty title unchanged.
  if (title.empty()) return log::E(kOp, "the title is only a draft prefix");
  json::Object payload;
  payload["title"] = title;
  const std::string body = json::Write(payload);
  auto edited = api_->Do("PATCH", fmt::format("/repos/{}/{}/pulls/{}", *o, *r, number), &body);
  if (!edited) return log::E(kOp, kMsg, edited.error());
  return {};
}

}  // namespace tamo::forge
