#include <fmt/format.h>

#include "base/json.h"
#include "log/errors.h"
#include "net/http_client.h"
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
  auto r = detail::allPages<PullRequest>([&](const forgejo::ListOptions& page) {
    o.list = page;
    return api_->ListRepoPullRequests(owner, repo, o);
  });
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
  auto r = detail::allPages<PullReview>([&](const forgejo::ListOptions& page) {
    return api_->ListPullReviews(owner, repo, number, page);
  });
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

Error Client::SetPRDraft(std::string_view owner, std::string_view repo, int64_t number,
                         bool draft) const {
  constexpr const char* kOp = "forge.SetPRDraft";
  json::Object payload;
  payload["draft"] = draft;
  std::string body = json::Write(payload);

  // Owner and repository are escaped like every other path segment, so that no
  // value can point the PATCH at another endpoint.
  auto o = forgejo::PathSegment(owner);
  auto r = forgejo::PathSegment(repo);
  if (!o || !r) {
    return log::E(kOp, "create request", !o ? o.error() : r.error());
  }
  net::ClientRequest req;
  req.method = "PATCH";
  // A base URL given with a trailing "/" would otherwise yield "//api/v1", which
  // the forge routes nowhere.
  std::string_view base = url_;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  req.url = fmt::format("{}/api/v1/repos/{}/{}/pulls/{}", base, *o, *r, number);
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Authorization", "token " + token_);
  req.body = std::move(body);

  net::HttpClient plain;
  auto resp = plain.Do(Context::Background(), req);
  if (!resp) return log::E(kOp, "failed to update draft status", resp.error());
  if (resp->status < 200 || resp->status > 299) {
    return log::E(kOp, fmt::format("unexpected status {}", resp->status));
  }
  return {};
}

}  // namespace tamo::forge
