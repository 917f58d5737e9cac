#pragma once

// The forge client: every operation the system performs on a Forgejo forge.
// Failures are operation errors ("forge.<Operation>: <message>: <cause>"); list
// operations read 50 items per request. A Client is immutable after New and may
// be used from several threads at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time_format.h"
#include "scm/forge/forgejo/api_client.h"
#include "scm/forge/forgejo/types.h"

namespace tamo::forge {

// The forge's own records, passed through unchanged.
using forgejo::CombinedStatus;
using forgejo::CreateHookOption;
using forgejo::CreateIssueOption;
using forgejo::CreateLabelOption;
using forgejo::CreateOrgOption;
using forgejo::CreatePullRequestOption;
using forgejo::CreateRepoOption;
using forgejo::EditHookOption;
using forgejo::EditIssueOption;
using forgejo::Hook;
using forgejo::Issue;
using forgejo::Label;
using forgejo::MigrateRepoOption;
using forgejo::Organization;
using forgejo::PullRequest;
using forgejo::PullReview;
using forgejo::Repository;
using forgejo::User;
using IssueComment = forgejo::Comment;

// Options of ListIssues.
struct ListIssuesOpts {
  std::string State{};                // "open", "closed" or "all"; anything else means "open"
  std::vector<std::string> Labels{};  // names the issues must carry; empty: no filter
  int64_t Page = 0;                   // 0 means 1
  int64_t Limit = 0;                  // 0 means 50
};

// A comment summary (GetCommentBodies).
struct Comment {
  int64_t ID = 0;
  std::string Author{};  // empty when the forge names no poster
  std::string Body{};
  WallTime CreatedAt{};
  WallTime UpdatedAt{};
};

// A pull request summary (GetPRMeta).
struct PRMeta {
  int64_t Number = 0;
  std::string Title{};
  std::string State{};  // the forge's word: "open", "closed"
  std::string Author{};
  std::string Branch{};      // head reference
  std::string BaseBranch{};  // base reference
  std::vector<std::string> Labels{};
  std::vector<std::string> Assignees{};
  bool IsMerged = false;
  WallTime CreatedAt{};  // the Unix epoch when the forge gives none
  WallTime UpdatedAt{};
  int64_t CommentCount = 0;
};

// A lazily fetched sequence: walk it with a callback that receives each item
// with no error, or once a default item with the error that ends it, and that
// answers false to stop (no further item or page is fetched then).
template <class T>
using Seq = std::function<void(const std::function<bool(const T&, const Error&)>& yield)>;

class Client {
 public:
  // The API client, the base URL exactly as given to New, and the token.
  const std::shared_ptr<const forgejo::Client>& API() const { return api_; }
  const std::string& URL() const { return url_; }
  const std::string& Token() const { return token_; }
  // The same client whose requests run under `ctx` instead (its end cancels them).
  Client WithContext(const Context& ctx) const {
    return Client(api_->WithContext(ctx), url_, token_);
  }

  // ---- used by the job runner ----
  Result<std::vector<Issue>> ListIssues(std::string_view owner, std::string_view repo,
                                        const ListIssuesOpts& opts) const;
  // Every page of that listing (Page and Limit are ignored).
  Result<std::vector<Issue>> ListAllIssues(std::string_view owner, std::string_view repo,
                                           const ListIssuesOpts& opts) const;
  Result<Issue> GetIssue(std::string_view owner, std::string_view repo, int64_t number) const;
  Result<Issue> EditIssue(std::string_view owner, std::string_view repo, int64_t number,
                          const EditIssueOption& options) const;
  Error AssignIssue(std::string_view owner, std::string_view repo, int64_t number,
                    const std::vector<std::string>& logins) const;
  Error CloseIssue(std::string_view owner, std::string_view repo, int64_t number) const;
  Result<IssueComment> CreateIssueComment(std::string_view owner, std::string_view repo,
                                          int64_t number, std::string_view body) const;
  // state: "open", "closed" or "all"; anything else means "open". All pages.
  Result<std::vector<PullRequest>> ListPullRequests(std::string_view owner, std::string_view repo,
                                                    std::string_view state) const;
  Result<CombinedStatus> GetCombinedStatus(std::string_view owner, std::string_view repo,
                                           std::string_view ref) const;
  Result<std::vector<PullReview>> ListPRReviews(std::string_view owner, std::string_view repo,
                                                int64_t number) const;
  Error DismissReview(std::string_view owner, std::string_view repo, int64_t number,
                      int64_t review_id, std::string_view message) const;
  // method: "rebase", "squash", anything else merges with style "merge". Deletes
  // the head branch afterwards.
  Error MergePullRequest(std::string_view owner, std::string_view repo, int64_t number,
                         std::string_view method) const;
  // Makes the pull request a draft or publishes it. Forgejo has no draft member in
  // a pull request edit: a title starting with "WIP:" or "[WIP]" (letter case
  // ignored) is what makes a draft, so this reads the pull request and edits its
  // title (DraftTitle), or does nothing when it already is as asked.
  Error SetPRDraft(std::string_view owner, std::string_view repo, int64_t number, bool draft) const;
  Result<std::vector<Label>> ListRepoLabels(std::string_view owner, std::string_view repo) const;
  Result<Label> CreateRepoLabel(std::string_view owner, std::string_view repo,
                                const CreateLabelOption& options) const;
  // The first label whose name matches without regard to case; a plain error
  // "forge.GetLabelByName: label N not found in O/R" when none does.
  Result<Label> GetLabelByName(std::string_view owner, std::string_view repo,
                               std::string_view name) const;
  // The existing label of that name (as it is), or a new one with `color`.
  Result<Label> EnsureLabel(std::string_view owner, std::string_view repo, std::string_view name,
                            std::string_view color) const;
  Error AddIssueLabels(std::string_view owner, std::string_view repo, int64_t number,
                       const std::vector<int64_t>& label_ids) const;
  Error RemoveIssueLabel(std::string_view owner, std::string_view repo, int64_t number,
                         int64_t label_id) const;

  // ---- the other operations ----
  Result<User> GetCurrentUser() const;
  // Into organisation `org`, or the authenticated user's account when it is empty.
  Result<Repository> ForkRepo(std::string_view owner, std::string_view repo,
                              std::string_view org) const;
  Result<PullRequest> CreatePullRequest(std::string_view owner, std::string_view repo,
                                        const CreatePullRequestOption& options) const;
  Result<Issue> CreateIssue(std::string_view owner, std::string_view repo,
                            const CreateIssueOption& options) const;
  Result<PullRequest> GetPullRequest(std::string_view owner, std::string_view repo,
                                     int64_t number) const;
  Seq<PullRequest> ListPullRequestsIter(std::string_view owner, std::string_view repo,
                                        std::string_view state) const;
  Result<std::vector<IssueComment>> ListIssueComments(std::string_view owner, std::string_view repo,
                                                      int64_t number) const;
  Result<std::string> GetIssueBody(std::string_view owner, std::string_view repo,
                                   int64_t number) const;
  Result<std::vector<Comment>> GetCommentBodies(std::string_view owner, std::string_view repo,
                                                int64_t number) const;
  Result<PRMeta> GetPRMeta(std::string_view owner, std::string_view repo, int64_t number) const;
  // Labels of the organisation's first repository; empty when it has none.
  Result<std::vector<Label>> ListOrgLabels(std::string_view org) const;
  Result<std::vector<Organization>> ListMyOrgs() const;
  Result<Organization> GetOrg(std::string_view name) const;
  Result<Organization> CreateOrg(const CreateOrgOption& options) const;
  Result<std::vector<Repository>> ListOrgRepos(std::string_view org) const;
  Seq<Repository> ListOrgReposIter(std::string_view org) const;
  Result<std::vector<Repository>> ListUserRepos() const;
  Seq<Repository> ListUserReposIter() const;
  Result<Repository> GetRepo(std::string_view owner, std::string_view repo) const;
  Result<Repository> CreateOrgRepo(std::string_view org, const CreateRepoOption& options) const;
  Error DeleteRepo(std::string_view owner, std::string_view repo) const;
  Result<Repository> MigrateRepo(const MigrateRepoOption& options) const;
  Result<Hook> CreateRepoWebhook(std::string_view owner, std::string_view repo,
                                 const CreateHookOption& options) const;
  Result<std::vector<Hook>> ListRepoWebhooks(std::string_view owner, std::string_view repo) const;
  Result<Hook> EditRepoWebhook(std::string_view owner, std::string_view repo, int64_t id,
                               const EditHookOption& options) const;
  Error DeleteRepoWebhook(std::string_view owner, std::string_view repo, int64_t id) const;

  Client(std::shared_ptr<const forgejo::Client> api, std::string url, std::string token)
      : api_(std::move(api)), url_(std::move(url)), token_(std::move(token)) {}

 private:
  std::shared_ptr<const forgejo::Client> api_{};
  std::string url_{};
  std::string token_{};
};

// `title` without its draft prefixes ("WIP:", "[WIP]", letter case ignored, and
// the blanks after them), with "WIP: " in front when `draft`.
std::string DraftTitle(std::string_view title, bool draft);

// Creates a client for the forge at `url` with `token` (may be empty); contacts
// the forge once to check its version, under the options' deadlines and
// context. Fails with "forge.New: failed to create client: <cause>".
Result<Client> New(std::string url, std::string token, forgejo::ClientOptions opts = {});

}  // namespace tamo::forge
