#include "scm/forge/forgejo/types.h"

#include <fmt/format.h>

namespace tamo::forge::forgejo {
namespace {

json::Value optString(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value(nullptr);
}

json::Value optTime(const std::optional<WallTime>& t) {
  return t ? json::Value(Rfc3339Nano(*t, Zone::UTC)) : json::Value(nullptr);
}

// Go writes a nil slice as null; an empty one we build is written as [].
json::Value strings(const std::vector<std::string>& v) {
  json::Array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

json::Value ints(const std::vector<int64_t>& v) {
  json::Array a;
  for (int64_t x : v) a.emplace_back(x);
  return a;
}

}  // namespace

Result<WallTime> ParseTime(std::string_view s) {
  WallTime t;
  if (!ParseRfc3339(s, t))
    return Fail(NewError(fmt::format("parsing time \"{}\": not RFC 3339", s)));
  return t;
}

Error Decode(const json::Value& v, Time& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return NewError("Time.UnmarshalJSON: input is not a JSON string");
  auto t = ParseTime(v.get_string());
  if (!t) return t.error();
  // Go's zero time: what Forgejo writes for a time that never was.
  static const WallTime kZero(std::chrono::sys_days{std::chrono::year{1} / 1 / 1}, 0);
  if (*t == kZero) {
    out.reset();
  } else {
    out = *t;
  }
  return {};
}

Error Decode(const json::Value& v, User& out) {
  json::Fields f(v, "User");
  f("id", out.id)("login", out.login)("full_name", out.full_name)("email", out.email);
  f("avatar_url", out.avatar_url)("html_url", out.html_url)("is_admin", out.is_admin);
  f("active", out.active)("restricted", out.restricted)("visibility", out.visibility);
  f("created", out.created)("last_login", out.last_login);
  return f.Done();
}

Error Decode(const json::Value& v, Label& out) {
  json::Fields f(v, "Label");
  f("id", out.id)("name", out.name)("color", out.color)("description", out.description);
  f("exclusive", out.exclusive)("is_archived", out.is_archived)("url", out.url);
  return f.Done();
}

Error Decode(const json::Value& v, Milestone& out) {
  json::Fields f(v, "Milestone");
  f("id", out.id)("title", out.title)("description", out.description)("state", out.state);
  f("open_issues", out.open_issues)("closed_issues", out.closed_issues)("due_on", out.due_on);
  return f.Done();
}

Error Decode(const json::Value& v, PullRequestMeta& out) {
  json::Fields f(v, "PullRequestMeta");
  f("merged", out.merged)("merged_at", out.merged_at)("draft", out.draft);
  f("html_url", out.html_url);
  return f.Done();
}

Error Decode(const json::Value& v, RepositoryMeta& out) {
  json::Fields f(v, "RepositoryMeta");
  f("id", out.id)("name", out.name)("owner", out.owner)("full_name", out.full_name);
  return f.Done();
}

Error Decode(const json::Value& v, Issue& out) {
  json::Fields f(v, "Issue");
  f("id", out.id)("url", out.url)("html_url", out.html_url)("number", out.number);
  f("user", out.user)("original_author", out.original_author)("title", out.title);
  f("body", out.body)("ref", out.ref)("labels", out.labels)("milestone", out.milestone);
  f("assignees", out.assignees)("state", out.state)("is_locked", out.is_locked);
  f("comments", out.comments)("created_at", out.created_at)("updated_at", out.updated_at);
  f("closed_at", out.closed_at)("due_date", out.due_date)("pull_request", out.pull_request);
  f("repository", out.repository);
  return f.Done();
}

Error Decode(const json::Value& v, Comment& out) {
  json::Fields f(v, "Comment");
  f("id", out.id)("html_url", out.html_url)("pull_request_url", out.pull_request_url);
  f("issue_url", out.issue_url)("user", out.user)("original_author", out.original_author);
  f("body", out.body)("created_at", out.created_at)("updated_at", out.updated_at);
  return f.Done();
}

Error Decode(const json::Value& v, Permission& out) {
  json::Fields f(v, "Permission");
  f("admin", out.admin)("push", out.push)("pull", out.pull);
  return f.Done();
}

Error Decode(const json::Value& v, Repository& out) {
  json::Fields f(v, "Repository");
  f("id", out.id)("owner", out.owner)("name", out.name)("full_name", out.full_name);
  f("description", out.description)("empty", out.empty)("private", out.is_private);
  f("fork", out.fork)("template", out.template_repo)("parent", out.parent);
  f("mirror", out.mirror)("size", out.size)("html_url", out.html_url)("ssh_url", out.ssh_url);
  f("clone_url", out.clone_url)("website", out.website)("stars_count", out.stars_count);
  f("forks_count", out.forks_count)("watchers_count", out.watchers_count);
  f("open_issues_count", out.open_issues_count)("open_pr_counter", out.open_pr_counter);
  f("default_branch", out.default_branch)("archived", out.archived);
  f("created_at", out.created_at)("updated_at", out.updated_at);
  f("permissions", out.permissions)("has_issues", out.has_issues);
  f("has_pull_requests", out.has_pull_requests)("allow_merge_commits", out.allow_merge_commits);
  f("allow_rebase", out.allow_rebase)("allow_rebase_explicit", out.allow_rebase_explicit);
  f("allow_squash_merge", out.allow_squash_merge);
  f("default_merge_style", out.default_merge_style);
  return f.Done();
}

Error Decode(const json::Value& v, std::shared_ptr<Repository>& out) {
  if (v.is_null()) return {};
  auto r = std::make_shared<Repository>();
  Error e = Decode(v, *r);
  out = std::move(r);
  return e;
}

Error Decode(const json::Value& v, PRBranchInfo& out) {
  json::Fields f(v, "PRBranchInfo");
  f("label", out.label)("ref", out.ref)("sha", out.sha)("repo_id", out.repo_id);
  f("repo", out.repo);
  return f.Done();
}

Error Decode(const json::Value& v, PullRequest& out) {
  json::Fields f(v, "PullRequest");
  f("id", out.id)("url", out.url)("number", out.number)("user", out.user)("title", out.title);
  f("body", out.body)("labels", out.labels)("milestone", out.milestone);
  f("assignees", out.assignees)("requested_reviewers", out.requested_reviewers);
  f("state", out.state)("draft", out.draft)("is_locked", out.is_locked);
  f("comments", out.comments)("review_comments", out.review_comments);
  f("additions", out.additions)("deletions", out.deletions)("changed_files", out.changed_files);
  f("html_url", out.html_url)("diff_url", out.diff_url)("patch_url", out.patch_url);
  f("mergeable", out.mergeable)("merged", out.merged)("merged_at", out.merged_at);
  f("merged_by", out.merged_by)("merge_commit_sha", out.merge_commit_sha);
  f("allow_maintainer_edit", out.allow_maintainer_edit)("base", out.base)("head", out.head);
  f("merge_base", out.merge_base)("due_date", out.due_date)("created_at", out.created_at);
  f("updated_at", out.updated_at)("closed_at", out.closed_at)("flow", out.flow);
  return f.Done();
}

Error Decode(const json::Value& v, PullReview& out) {
  json::Fields f(v, "PullReview");
  f("id", out.id)("user", out.user)("state", out.state)("body", out.body);
  f("commit_id", out.commit_id)("stale", out.stale)("official", out.official);
  f("dismissed", out.dismissed)("comments_count", out.comments_count);
  f("submitted_at", out.submitted_at)("updated_at", out.updated_at)("html_url", out.html_url);
  f("pull_request_url", out.pull_request_url);
  return f.Done();
}

Error Decode(const json::Value& v, CommitStatus& out) {
  json::Fields f(v, "CommitStatus");
  f("id", out.id)("status", out.status)("target_url", out.target_url);
  f("description", out.description)("url", out.url)("context", out.context);
  f("creator", out.creator)("created_at", out.created_at)("updated_at", out.updated_at);
  return f.Done();
}

Error Decode(const json::Value& v, CombinedStatus& out) {
  json::Fields f(v, "CombinedStatus");
  f("state", out.state)("sha", out.sha)("total_count", out.total_count);
  f("statuses", out.statuses)("repository", out.repository)("commit_url", out.commit_url);
  f("url", out.url);
  return f.Done();
}

Error Decode(const json::Value& v, Organization& out) {
  json::Fields f(v, "Organization");
  f("id", out.id)("name", out.name)("username", out.username)("full_name", out.full_name);
  f("email", out.email)("avatar_url", out.avatar_url)("description", out.description);
  f("website", out.website)("location", out.location)("visibility", out.visibility);
  return f.Done();
}

Error Decode(const json::Value& v, Hook& out) {
  json::Fields f(v, "Hook");
  f("id", out.id)("type", out.type)("url", out.url)("content_type", out.content_type);
  f("config", out.config)("events", out.events)("branch_filter", out.branch_filter);
  f("authorization_header", out.authorization_header)("active", out.active);
  f("created_at", out.created_at)("updated_at", out.updated_at);
  return f.Done();
}

Error Decode(const json::Value& v, ServerVersion& out) {
  json::Fields f(v, "ServerVersion");
  f("version", out.version);
  return f.Done();
}

json::Value Encode(const EditIssueOption& o) {
  json::Object j;
  j["title"] = o.title;
  j["body"] = optString(o.body);
  j["ref"] = optString(o.ref);
  j["assignees"] = o.assignees ? strings(*o.assignees) : json::Value(nullptr);
  j["milestone"] = o.milestone ? json::Value(*o.milestone) : json::Value(nullptr);
  j["state"] = optString(o.state);
  j["due_date"] = optTime(o.due_date);
  j["unset_due_date"] = o.unset_due_date ? json::Value(*o.unset_due_date) : json::Value(nullptr);
  return j;
}

json::Value Encode(const CreateIssueOption& o) {
  json::Object j;
  j["title"] = o.title;
  j["body"] = o.body;
  j["ref"] = o.ref;
  j["assignees"] = strings(o.assignees);
  j["due_date"] = optTime(o.due_date);
  j["milestone"] = o.milestone;
  j["labels"] = ints(o.labels);
  j["closed"] = o.closed;
  return j;
}

json::Value Encode(const CreateIssueCommentOption& o) {
  json::Object j;
  j["body"] = o.body;
  return j;
}

json::Value Encode(const CreateLabelOption& o) {
  json::Object j;
  j["name"] = o.name;
  j["color"] = o.color;
  j["description"] = o.description;
  j["exclusive"] = o.exclusive;
  j["is_archived"] = o.is_archived;
  return j;
}

json::Value Encode(const IssueLabelsOption& o) {
  json::Object j;
  j["labels"] = ints(o.labels);
  return j;
}

json::Value Encode(const CreatePullRequestOption& o) {
  json::Object j;
  j["head"] = o.head;
  j["base"] = o.base;
  j["title"] = o.title;
  j["body"] = o.body;
  j["assignee"] = o.assignee;
  j["assignees"] = strings(o.assignees);
  j["milestone"] = o.milestone;
  j["labels"] = ints(o.labels);
  j["due_date"] = optTime(o.due_date);
  return j;
}

json::Value Encode(const MergePullRequestOption& o) {
  json::Object j;
  j["Do"] = o.style;
  j["MergeCommitID"] = o.merge_commit_id;
  j["MergeTitleField"] = o.title;
  j["MergeMessageField"] = o.message;
  j["delete_branch_after_merge"] = o.delete_branch_after_merge;
  j["force_merge"] = o.force_merge;
  j["head_commit_id"] = o.head_commit_id;
  j["merge_when_checks_succeed"] = o.merge_when_checks_succeed;
  return j;
}

json::Value Encode(const DismissPullReviewOptions& o) {
  json::Object j;
  j["message"] = o.message;
  return j;
}

json::Value Encode(const CreateForkOption& o) {
  json::Object j;
  j["organization"] = optString(o.organization);
  j["name"] = optString(o.name);
  return j;
}

json::Value Encode(const CreateOrgOption& o) {
  json::Object j;
  j["username"] = o.name;
  j["full_name"] = o.full_name;
  j["email"] = o.email;
  j["description"] = o.description;
  j["website"] = o.website;
  j["location"] = o.location;
  j["visibility"] = o.visibility;
  j["repo_admin_change_team_access"] = o.repo_admin_change_team_access;
  return j;
}

json::Value Encode(const CreateRepoOption& o) {
  json::Object j;
  j["name"] = o.name;
  j["description"] = o.description;
  j["private"] = o.is_private;
  j["issue_labels"] = o.issue_labels;
  j["auto_init"] = o.auto_init;
  j["template"] = o.template_repo;
  j["gitignores"] = o.gitignores;
  j["license"] = o.license;
  j["readme"] = o.readme;
  j["default_branch"] = o.default_branch;
  j["trust_model"] = o.trust_model;
  if (!o.object_format_name.empty()) j["object_format_name"] = o.object_format_name;
  return j;
}

json::Value Encode(const MigrateRepoOption& o) {
  json::Object j;
  j["repo_name"] = o.repo_name;
  j["repo_owner"] = o.repo_owner;
  j["uid"] = o.repo_owner_id;
  j["clone_addr"] = o.clone_addr;
  j["service"] = o.service;
  j["auth_username"] = o.auth_username;
  j["auth_password"] = o.auth_password;
  j["auth_token"] = o.auth_token;
  j["mirror"] = o.mirror;
  j["private"] = o.is_private;
  j["description"] = o.description;
  j["wiki"] = o.wiki;
  j["milestones"] = o.milestones;
  j["labels"] = o.labels;
  j["issues"] = o.issues;
  j["pull_requests"] = o.pull_requests;
  j["releases"] = o.releases;
  j["mirror_interval"] = o.mirror_interval;
  j["lfs"] = o.lfs;
  j["lfs_endpoint"] = o.lfs_endpoint;
  return j;
}

json::Value Encode(const CreateHookOption& o) {
  json::Object j;
  j["type"] = o.type;
  json::Object config;  // a Go map: keys in ascending order, which std::map gives
  for (const auto& [k, v] : o.config) config[k] = v;
  j["config"] = std::move(config);
  j["events"] = strings(o.events);
  j["branch_filter"] = o.branch_filter;
  j["active"] = o.active;
  j["authorization_header"] = o.authorization_header;
  return j;
}

json::Value Encode(const EditHookOption& o) {
  json::Object j;
  json::Object config;
  for (const auto& [k, v] : o.config) config[k] = v;
  j["config"] = std::move(config);
  j["events"] = strings(o.events);
  j["branch_filter"] = o.branch_filter;
  j["authorization_header"] = o.authorization_header;
  j["active"] = o.active;
  return j;
}

}  // namespace tamo::forge::forgejo
