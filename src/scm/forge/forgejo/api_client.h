#pragma once

// A client of the Forgejo REST API v1: builds each request (path segments
// escaped, token in the Authorization header), decodes the JSON answer and
// reads the paging information of list answers.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "net/http_client.h"
#include "scm/forge/forgejo/types.h"

namespace tamo::forge::forgejo {

struct ListOptions {
  int64_t page = 0;   // 1-based; 0 lets the forge choose
  int64_t limit = 0;  // page size; 0 lets the forge choose
};

// What a list answer tells about paging.
struct PageInfo {
  // Page numbers from the Link header; 0 where it names none.
  int64_t first_page = 0;
  int64_t prev_page = 0;
  int64_t next_page = 0;
  int64_t link_last_page = 0;
  int64_t total_count = -1;  // X-Total-Count, -1 when absent
  // The number of the last page: from Link, else from X-Total-Count and the page
  // size asked for; 0 when the answer tells neither.
  int64_t last_page = 0;
};

template <class T>
struct Page {
  std::vector<T> items{};
  PageInfo info{};
};

// A non-2xx answer. Its text is the forge's "message" when it gives one,
// otherwise the status line and (the start of) the body.
class ApiError : public ErrorImpl {
 public:
  ApiError(int status, std::string message, std::string body)
      : status_(status), message_(std::move(message)), body_(std::move(body)) {}
  std::string Text() const override;
  int Status() const { return status_; }
  const std::string& Message() const { return message_; }
  const std::string& Body() const { return body_; }

 private:
  int status_{};
  std::string message_{};
  std::string body_{};
};

// The HTTP status of the first ApiError in the chain of `err`, or 0.
int StatusOf(const Error& err);

struct ListIssueOption {
  ListOptions list{};
  std::string state{};  // open, closed, all; empty: the forge's default
  std::vector<std::string> labels{};
  std::string keyword{};
  std::string type{};  // issues, pulls; empty: both
  std::vector<std::string> milestones{};
  std::string created_by{};
  std::string assigned_by{};
  std::string mentioned_by{};
};

struct ListPullRequestsOptions {
  ListOptions list{};
  std::string state{};  // open, closed, all
  std::string sort{};
  int64_t milestone = 0;
};

struct ClientOptions {
  // Bound on each whole exchange, connection and body included; zero means none.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Bound on establishing the connection; zero means 30 s.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // Every request runs under this context: when it ends, requests in flight
  // return at once with its error.
  Context ctx = Context::Background();
};

class Client {
 public:
  // Creates the client and reads the forge's version once: fails when the forge
  // cannot be reached, answers anything but a version object, or is older than
  // 1.11.0.
  static Result<std::shared_ptr<const Client>> New(std::string base_url, std::string token,
                                                   ClientOptions opts = {});

  // The same client (connections shared) whose requests run under `ctx`.
  std::shared_ptr<const Client> WithContext(const Context& ctx) const;

  const std::string& BaseURL() const { return url_; }
  const std::string& ServerVersion() const { return version_; }

  // Issues and comments.
  Result<Page<Issue>> ListRepoIssues(std::string_view owner, std::string_view repo,
                                     const ListIssueOption& opt) const;
  Result<Issue> GetIssue(std::string_view owner, std::string_view repo, int64_t index) const;
  Result<Issue> CreateIssue(std::string_view owner, std::string_view repo,
                            const CreateIssueOption& opt) const;
  Result<Issue> EditIssue(std::string_view owner, std::string_view repo, int64_t index,
                          const EditIssueOption& opt) const;
  Result<Comment> CreateIssueComment(std::string_view owner, std::string_view repo, int64_t index,
                                     const CreateIssueCommentOption& opt) const;
  Result<Page<Comment>> ListIssueComments(std::string_view owner, std::string_view repo,
                                          int64_t index, const ListOptions& opt) const;

  // Labels.
  Result<Page<Label>> ListRepoLabels(std::string_view owner, std::string_view repo,
                                     const ListOptions& opt) const;
  Result<Label> CreateLabel(std::string_view owner, std::string_view repo,
                            const CreateLabelOption& opt) const;
  // Answers every label the issue carries afterwards.
  Result<std::vector<Label>> AddIssueLabels(std::string_view owner, std::string_view repo,
                                            int64_t index, const IssueLabelsOption& opt) const;
  Error DeleteIssueLabel(std::string_view owner, std::string_view repo, int64_t index,
                         int64_t label) const;

  // Pull requests, reviews, statuses.
  Result<Page<PullRequest>> ListRepoPullRequests(std::string_view owner, std::string_view repo,
                                                 const ListPullRequestsOptions& opt) const;
  Result<PullRequest> GetPullRequest(std::string_view owner, std::string_view repo,
                                     int64_t index) const;
  Result<PullRequest> CreatePullRequest(std::string_view owner, std::string_view repo,
                                        const CreatePullRequestOption& opt) const;
  // True only when the forge merged now (status 200); any other answer is false
  // without an error, as the forge's own SDK reads it. Transport failures are errors.
  Result<bool> MergePullRequest(std::string_view owner, std::string_view repo, int64_t index,
                                const MergePullRequestOption& opt) const;
  Result<Page<PullReview>> ListPullReviews(std::string_view owner, std::string_view repo,
                                           int64_t index, const ListOptions& opt) const;
  Result<PullReview> DismissPullReview(std::string_view owner, std::string_view repo, int64_t index,
                                       int64_t id, const DismissPullReviewOptions& opt) const;
  Result<CombinedStatus> GetCombinedStatus(std::string_view owner, std::string_view repo,
                                           std::string_view ref) const;

  // Users, organisations, repositories, webhooks.
  Result<User> GetMyUserInfo() const;
  Result<Repository> CreateFork(std::string_view owner, std::string_view repo,
                                const CreateForkOption& opt) const;
  Result<Page<Organization>> ListMyOrgs(const ListOptions& opt) const;
  Result<Organization> GetOrg(std::string_view org) const;
  Result<Organization> CreateOrg(const CreateOrgOption& opt) const;
  Result<Page<Repository>> ListOrgRepos(std::string_view org, const ListOptions& opt) const;
  Result<Page<Repository>> ListMyRepos(const ListOptions& opt) const;
  Result<Repository> GetRepo(std::string_view owner, std::string_view repo) const;
  Result<Repository> CreateOrgRepo(std::string_view org, const CreateRepoOption& opt) const;
  Error DeleteRepo(std::string_view owner, std::string_view repo) const;
  Result<Repository> MigrateRepo(const MigrateRepoOption& opt) const;
  Result<Hook> CreateRepoHook(std::string_view owner, std::string_view repo,
                              const CreateHookOption& opt) const;
  Result<Page<Hook>> ListRepoHooks(std::string_view owner, std::string_view repo,
                                   const ListOptions& opt) const;
  Result<Hook> EditRepoHook(std::string_view owner, std::string_view repo, int64_t id,
                            const EditHookOption& opt) const;
  Error DeleteRepoHook(std::string_view owner, std::string_view repo, int64_t id) const;

  struct Reply {
    net::ClientResponse resp;
    PageInfo info{};
  };
  // One exchange with `path` (below /api/v1, already escaped); a non-2xx answer
  // is an ApiError. `limit` is the page size asked for, used for PageInfo.
  // A 429 or 503 answer is asked again up to kThrottleRetries times, each after
  // the answer's Retry-After (see RetryAfter), under the client's context.
  Result<Reply> Do(std::string_view method, std::string_view path, const std::string* body,
                   int64_t limit = 0) const;
  static constexpr int kThrottleRetries = 3;

  // How many 429 and 503 answers this client and its WithContext copies have
  // had so far, retried ones included.
  uint64_t Throttled() const { return throttled_->load(std::memory_order_relaxed); }

  Client(std::string url, std::string token, ClientOptions opts);

 private:
  std::string url_{};  // without a trailing "/"
  std::string token_{};
  std::string version_{};
  Context ctx_ = Context::Background();
  net::HttpClient http_;
  std::shared_ptr<std::atomic<uint64_t>> throttled_ = std::make_shared<std::atomic<uint64_t>>(0);
};

inline constexpr std::chrono::milliseconds kDefaultRetryAfter{std::chrono::seconds(1)};
inline constexpr std::chrono::milliseconds kMaxRetryAfter{std::chrono::seconds(10)};
// The wait a Retry-After header asks for: whole seconds, at most kMaxRetryAfter;
// kDefaultRetryAfter when absent or not a number of seconds (a date included).
std::chrono::milliseconds RetryAfter(std::string_view header);

// One path segment, escaped so that it stays one segment: "/" "?" "#" and "%"
// are escaped, and "." and ".." become %2E forms. Empty segments are refused.
Result<std::string> PathSegment(std::string_view s);

// Reads a Link header ("<url?page=2>; rel=\"next\",<...>; rel=\"last\"") into `info`.
void ParseLinkHeader(std::string_view link, PageInfo& info);

// Reads the numbers of a version text (semantic version, pre-release and build
// metadata allowed, a leading "v" accepted); false when it does not parse.
bool ParseVersion(std::string_view text, int& major, int& minor, int& patch);

}  // namespace tamo::forge::forgejo
