#pragma once

// Forgejo's REST objects (API v1) as the forge sends and accepts them. Records
// read from the forge decode with Go's rules (keys matched without regard to
// case, unknown keys ignored, null leaves a member unset); option records encode
// with Forgejo's member names, in member order.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time_format.h"

namespace tamo::forge::forgejo {

// A timestamp; unset when the forge sends null, nothing or Go's zero time
// (0001-01-01T00:00:00Z: a user who never logged in).
struct Time : std::optional<WallTime> {
  using std::optional<WallTime>::optional;
  using std::optional<WallTime>::operator=;
};

// Parses RFC 3339 text with an optional fraction ("2025-06-11T09:38:15+02:00"),
// any year 0000-9999.
Result<WallTime> ParseTime(std::string_view text);

struct User {
  int64_t id = 0;
  std::string login{};
  std::string full_name{};
  std::string email{};
  std::string avatar_url{};
  std::string html_url{};
  bool is_admin = false;
  bool active = false;
  bool restricted = false;
  std::string visibility{};
  Time created{};
  Time last_login{};
};

struct Label {
  int64_t id = 0;
  std::string name{};
  std::string color{};  // six hex digits, no "#"
  std::string description{};
  bool exclusive = false;
  bool is_archived = false;
  std::string url{};
};

struct Milestone {
  int64_t id = 0;
  std::string title{};
  std::string description{};
  std::string state{};
  int64_t open_issues = 0;
  int64_t closed_issues = 0;
  Time due_on{};
};

// What an issue tells of the pull request it is, when it is one.
struct PullRequestMeta {
  bool merged = false;
  Time merged_at{};
  bool draft = false;
  std::string html_url{};
};

struct RepositoryMeta {
  int64_t id = 0;
  std::string name{};
  std::string owner{};
  std::string full_name{};
};

struct Issue {
  int64_t id = 0;
  std::string url{};
  std::string html_url{};
  int64_t number = 0;
  User user{};
  std::string original_author{};
  std::string title{};
  std::string body{};
  std::string ref{};
  std::vector<Label> labels{};
  std::optional<Milestone> milestone{};
  std::vector<User> assignees{};
  std::string state{};  // "open" or "closed"
  bool is_locked = false;
  int64_t comments = 0;
  Time created_at{};
  Time updated_at{};
  Time closed_at{};
  Time due_date{};
  std::optional<PullRequestMeta> pull_request{};
  std::optional<RepositoryMeta> repository{};
};

struct Comment {
  int64_t id = 0;
  std::string html_url{};
  std::string pull_request_url{};
  std::string issue_url{};
  std::optional<User> user{};
  std::string original_author{};
  std::string body{};
  Time created_at{};
  Time updated_at{};
};

struct Permission {
  bool admin = false;
  bool push = false;
  bool pull = false;
};

struct Repository {
  int64_t id = 0;
  std::optional<User> owner{};
  std::string name{};
  std::string full_name{};
  std::string description{};
  bool empty = false;
  bool is_private = false;  // "private"
  bool fork = false;
  bool template_repo = false;  // "template"
  std::shared_ptr<Repository> parent{};
  bool mirror = false;
  int64_t size = 0;
  std::string html_url{};
  std::string ssh_url{};
  std::string clone_url{};
  std::string website{};
  int64_t stars_count = 0;
  int64_t forks_count = 0;
  int64_t watchers_count = 0;
  int64_t open_issues_count = 0;
  int64_t open_pr_counter = 0;
  std::string default_branch{};
  bool archived = false;
  Time created_at{};
  Time updated_at{};
  std::optional<Permission> permissions{};
  bool has_issues = false;
  bool has_pull_requests = false;
  bool allow_merge_commits = false;
  bool allow_rebase = false;
  bool allow_rebase_explicit = false;
  bool allow_squash_merge = false;
  std::string default_merge_style{};
};

struct PRBranchInfo {
  std::string label{};
  std::string ref{};
  std::string sha{};
  int64_t repo_id = 0;
  std::shared_ptr<Repository> repo{};
};

struct PullRequest {
  int64_t id = 0;
  std::string url{};
  int64_t number = 0;
  std::optional<User> user{};
  std::string title{};
  std::string body{};
  std::vector<Label> labels{};
  std::optional<Milestone> milestone{};
  std::vector<User> assignees{};
  std::vector<User> requested_reviewers{};
  std::string state{};  // "open" or "closed"
  bool draft = false;
  bool is_locked = false;
  int64_t comments = 0;
  int64_t review_comments = 0;
  int64_t additions = 0;
  int64_t deletions = 0;
  int64_t changed_files = 0;
  std::string html_url{};
  std::string diff_url{};
  std::string patch_url{};
  // Null or missing while the forge has not worked it out (it then may answer
  // false as well); Forgejo also answers false for every draft.
  std::optional<bool> mergeable{};
  bool merged = false;
  Time merged_at{};
  std::optional<User> merged_by{};
  std::string merge_commit_sha{};
  bool allow_maintainer_edit = false;
  std::optional<PRBranchInfo> base{};
  std::optional<PRBranchInfo> head{};
  std::string merge_base{};
  Time due_date{};
  Time created_at{};
  Time updated_at{};
  Time closed_at{};
  int64_t flow = 0;
};

struct PullReview {
  int64_t id = 0;
  std::optional<User> user{};
  std::string state{};  // APPROVED, REQUEST_CHANGES, COMMENT, PENDING, REQUEST_REVIEW
  std::string body{};
  std::string commit_id{};
  bool stale = false;
  bool official = false;
  bool dismissed = false;
  int64_t comments_count = 0;
  Time submitted_at{};
  Time updated_at{};
  std::string html_url{};
  std::string pull_request_url{};
};

struct CommitStatus {
  int64_t id = 0;
  std::string status{};  // pending, success, error, failure, warning
  std::string target_url{};
  std::string description{};
  std::string url{};
  std::string context{};
  std::optional<User> creator{};
  Time created_at{};
  Time updated_at{};
};

struct CombinedStatus {
  std::string state{};  // worst status, "" when there is none
  std::string sha{};
  int64_t total_count = 0;
  std::vector<CommitStatus> statuses{};
  std::optional<Repository> repository{};
  std::string commit_url{};
  std::string url{};
};

struct Organization {
  int64_t id = 0;
  std::string name{};
  std::string username{};
  std::string full_name{};
  std::string email{};
  std::string avatar_url{};
  std::string description{};
  std::string website{};
  std::string location{};
  std::string visibility{};
};

struct Hook {
  int64_t id = 0;
  std::string type{};
  std::string url{};
  std::string content_type{};
  std::map<std::string, std::string> config{};
  std::vector<std::string> events{};
  std::string branch_filter{};
  std::string authorization_header{};
  bool active = false;
  Time created_at{};
  Time updated_at{};
};

struct ServerVersion {
  std::string version{};
};

Error Decode(const json::Value& v, Time& out);
Error Decode(const json::Value& v, User& out);
Error Decode(const json::Value& v, Label& out);
Error Decode(const json::Value& v, Milestone& out);
Error Decode(const json::Value& v, PullRequestMeta& out);
Error Decode(const json::Value& v, RepositoryMeta& out);
Error Decode(const json::Value& v, Issue& out);
Error Decode(const json::Value& v, Comment& out);
Error Decode(const json::Value& v, Permission& out);
Error Decode(const json::Value& v, Repository& out);
Error Decode(const json::Value& v, std::shared_ptr<Repository>& out);
Error Decode(const json::Value& v, PRBranchInfo& out);
Error Decode(const json::Value& v, PullRequest& out);
Error Decode(const json::Value& v, PullReview& out);
Error Decode(const json::Value& v, CommitStatus& out);
Error Decode(const json::Value& v, CombinedStatus& out);
Error Decode(const json::Value& v, Organization& out);
Error Decode(const json::Value& v, Hook& out);
Error Decode(const json::Value& v, ServerVersion& out);

// ---- option records (request bodies) ---------------------------------------
// Optional members are written as null when unset, as the forge treats null as
// "no change".

struct EditIssueOption {
  std::string title{};  // empty: unchanged
  std::optional<std::string> body{};
  std::optional<std::string> ref{};
  std::optional<std::vector<std::string>> assignees{};  // set: replaces the assignees
  std::optional<int64_t> milestone{};
  std::optional<std::string> state{};  // "closed" closes, anything else opens
  std::optional<WallTime> due_date{};
  std::optional<bool> unset_due_date{};
};

struct CreateIssueOption {
  std::string title{};
  std::string body{};
  std::string ref{};
  std::vector<std::string> assignees{};
  std::optional<WallTime> due_date{};
  int64_t milestone = 0;
  std::vector<int64_t> labels{};
  bool closed = false;
};

struct CreateIssueCommentOption {
  std::string body{};
};

struct CreateLabelOption {
  std::string name{};
  std::string color{};
  std::string description{};
  bool exclusive = false;
  bool is_archived = false;
};

struct IssueLabelsOption {
  std::vector<int64_t> labels{};
};

struct CreatePullRequestOption {
  std::string head{};
  std::string base{};
  std::string title{};
  std::string body{};
  std::string assignee{};
  std::vector<std::string> assignees{};
  int64_t milestone = 0;
  std::vector<int64_t> labels{};
  std::optional<WallTime> due_date{};
};

struct MergePullRequestOption {
  std::string style{};  // "Do": merge, rebase, rebase-merge, squash, ...
  std::string merge_commit_id{};
  std::string title{};
  std::string message{};
  bool delete_branch_after_merge = false;
  bool force_merge = false;
  std::string head_commit_id{};
  bool merge_when_checks_succeed = false;
};

struct DismissPullReviewOptions {
  std::string message{};
};

struct CreateForkOption {
  std::optional<std::string> organization{};
  std::optional<std::string> name{};
};

struct CreateOrgOption {
  std::string name{};  // "username"
  std::string full_name{};
  std::string email{};
  std::string description{};
  std::string website{};
  std::string location{};
  std::string visibility{};  // public, limited, private
  bool repo_admin_change_team_access = false;
};

struct CreateRepoOption {
  std::string name{};
  std::string description{};
  bool is_private = false;
  std::string issue_labels{};
  bool auto_init = false;
  bool template_repo = false;
  std::string gitignores{};
  std::string license{};
  std::string readme{};
  std::string default_branch{};
  std::string trust_model{};
  std::string object_format_name{};  // omitted when empty
};

struct MigrateRepoOption {
  std::string repo_name{};
  std::string repo_owner{};
  int64_t repo_owner_id = 0;  // "uid", deprecated
  std::string clone_addr{};
  std::string service{};  // "git", "github", "gitea", "forgejo", ...
  std::string auth_username{};
  std::string auth_password{};
  std::string auth_token{};
  bool mirror = false;
  bool is_private = false;
  std::string description{};
  bool wiki = false;
  bool milestones = false;
  bool labels = false;
  bool issues = false;
  bool pull_requests = false;
  bool releases = false;
  std::string mirror_interval{};
  bool lfs = false;
  std::string lfs_endpoint{};
};

struct CreateHookOption {
  std::string type{};  // "forgejo" for the generic JSON payload
  std::map<std::string, std::string> config{};
  std::vector<std::string> events{};
  std::string branch_filter{};
  bool active = false;
  std::string authorization_header{};
};

// The members of a hook that an edit replaces (the type cannot change).
struct EditHookOption {
  std::map<std::string, std::string> config{};
  std::vector<std::string> events{};
  std::string branch_filter{};
  std::string authorization_header{};
  bool active = false;
};

json::Value Encode(const EditIssueOption& o);
json::Value Encode(const CreateIssueOption& o);
json::Value Encode(const CreateIssueCommentOption& o);
json::Value Encode(const CreateLabelOption& o);
json::Value Encode(const IssueLabelsOption& o);
json::Value Encode(const CreatePullRequestOption& o);
json::Value Encode(const MergePullRequestOption& o);
json::Value Encode(const DismissPullReviewOptions& o);
json::Value Encode(const CreateForkOption& o);
json::Value Encode(const CreateOrgOption& o);
json::Value Encode(const CreateRepoOption& o);
json::Value Encode(const MigrateRepoOption& o);
json::Value Encode(const CreateHookOption& o);
json::Value Encode(const EditHookOption& o);

}  // namespace tamo::forge::forgejo
