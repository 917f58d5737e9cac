// JSON forms of the simulator's records, with Forgejo's member names and order,
// and the answer helpers (errors, paging headers).

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/strings.h"
#include "net/url_escape.h"
#include "support/forge_sim/state.h"

namespace tamo::forgesim {
namespace {

json::Value timeOrNull(const std::optional<SystemTime>& t) {
  return t ? json::Value(TimeText(*t)) : json::Value(nullptr);
}

std::string repoAPI(const ForgeSim::State& st, const Repo& r) {
  return fmt::format("{}api/v1/repos/{}/{}", st.root_url, r.owner, r.name);
}

std::string repoHTML(const ForgeSim::State& st, const Repo& r) {
  return fmt::format("{}{}/{}", st.root_url, r.owner, r.name);
}

json::Value labelsJSON(ForgeSim::State& st, Repo& r, const Issue& i) {
  json::Array a;
  for (int64_t id : i.label_ids) {
    if (const Label* l = st.FindLabel(r, id)) a.push_back(LabelJSON(st, r, *l));
  }
  return a;
}

// Forgejo leaves the assignee list out (null) when there is none.
json::Value assigneesJSON(ForgeSim::State& st, const Issue& i) {
  if (i.assignees.empty()) return nullptr;
  json::Array a;
  for (const auto& login : i.assignees) a.push_back(OwnerJSON(st, login));
  return a;
}

json::Value branchJSON(ForgeSim::State& st, Repo& r, const std::string& ref,
                       const std::string& sha) {
  json::Object b;
  b["label"] = ref;
  b["ref"] = ref;
  b["sha"] = sha;
  b["repo_id"] = r.id;
  b["repo"] = RepoJSON(st, r, 1);
  return b;
}

}  // namespace

std::string TimeText(SystemTime t) { return Rfc3339(t, Zone::UTC); }

std::string SwaggerURL(const ForgeSim::State& st) { return st.root_url + "api/swagger"; }

void WriteJSON(Call& c, int status, const json::Value& v) {
  c.resp.status = status;
  c.resp.headers.Set("Content-Type", "application/json;charset=utf-8");
  c.resp.body = json::WriteLine(v);
}

void WriteEmpty(Call& c, int status) {
  c.resp.status = status;
  c.resp.body.clear();
}

void APIError(Call& c, int status, std::string_view message) {
  json::Object o;
  o["message"] = std::string(message);
  o["url"] = SwaggerURL(c.st);
  WriteJSON(c, status, o);
}

void NotFound(Call& c, std::string_view message) {
  // Built from a map in Forgejo, so the keys are sorted.
  json::Object o;
  o["errors"] = json::Array();
  o["message"] = std::string(message);
  o["url"] = SwaggerURL(c.st);
  WriteJSON(c, 404, o);
}

std::pair<int64_t, int64_t> PageBounds(int64_t total, const Paging& p) {
  // Compared by division: a page number near the integer limit must not overflow.
  if (p.page - 1 >= (total + p.limit - 1) / p.limit) return {total, total};
  int64_t start = (p.page - 1) * p.limit;
  return {start, std::min(total, start + p.limit)};
}

Paging ReadPaging(const Call& c, bool all_when_no_page) {
  Paging p;
  long long page = 0, limit = 0;
  if (!ParseInt64(c.Q("page"), page)) page = 0;
  if (!ParseInt64(c.Q("limit"), limit)) limit = 0;
  if (limit <= 0) limit = c.st.opts.default_paging_num;
  if (limit > c.st.opts.max_response_items) limit = c.st.opts.max_response_items;
  p.limit = limit;
  if (page <= 0) {
    p.all = all_when_no_page;
    page = 1;
  }
  p.page = page;
  return p;
}

void WritePage(Call& c, const std::vector<json::Value>& rows, const Paging& p, bool link) {
  int64_t total = static_cast<int64_t>(rows.size());
  json::Array out;
  if (p.all) {
    for (const auto& r : rows) out.push_back(r);
  } else {
    auto [start, end] = PageBounds(total, p);
    for (int64_t i = start; i < end; ++i) out.push_back(rows[i]);
  }
  c.resp.headers.Set("X-Total-Count", std::to_string(total));
  c.resp.headers.Set("Access-Control-Expose-Headers", "X-Total-Count, Link");
  if (link && !p.all) {
    int64_t pages = total == 0 ? 1 : (total + p.limit - 1) / p.limit;
    int64_t cur = std::min(p.page, pages);
    // The query is re-encoded with sorted keys and the page replaced.
    auto linkTo = [&](int64_t page, std::string_view rel) {
      std::map<std::string, std::vector<std::string>> q;
      for (const auto& [k, v] : c.query) q[k].push_back(v);
      q["page"] = {std::to_string(page)};
      std::string qs;
      for (const auto& [k, vs] : q) {
        for (const auto& v : vs) {
          if (!qs.empty()) qs += '&';
          qs += net::QueryEscape(k) + "=" + net::QueryEscape(v);
        }
      }
      std::string path = c.raw_path.substr(1);
      return fmt::format("<{}{}?{}>; rel=\"{}\"", c.st.root_url, path, qs, rel);
    };
    std::vector<std::string> links;
    if (total > cur * p.limit) links.push_back(linkTo(cur + 1, "next"));
    if (cur < pages) links.push_back(linkTo(pages, "last"));
    if (cur > 1) links.push_back(linkTo(1, "first"));
    if (cur > 1) links.push_back(linkTo(cur - 1, "prev"));
    if (!links.empty()) c.resp.headers.Set("Link", JoinStrings(links, ","));
  }
  WriteJSON(c, 200, out);
}

json::Value UserJSON(const ForgeSim::State& st, const User& u) {
  json::Object j;
  j["id"] = u.id;
  j["login"] = u.login;
  j["login_name"] = "";
  j["source_id"] = 0;
  j["full_name"] = u.full_name;
  j["email"] = u.email.empty() ? u.login + "@noreply.localhost" : u.email;
  j["avatar_url"] = st.root_url + "avatars/" + u.login;
  j["html_url"] = st.root_url + u.login;
  j["language"] = "";
  j["is_admin"] = u.is_admin;
  j["last_login"] = "0001-01-01T00:00:00Z";
  j["created"] = TimeText(SystemTime(std::chrono::seconds(1735689600)));
  j["restricted"] = false;
  j["active"] = true;
  j["prohibit_login"] = false;
  j["location"] = "";
  j["website"] = "";
  j["description"] = "";
  j["visibility"] = "public";
  j["followers_count"] = 0;
  j["following_count"] = 0;
  j["starred_repos_count"] = 0;
  j["username"] = u.login;
  return j;
}

json::Value OwnerJSON(ForgeSim::State& st, std::string_view login) {
  if (const User* u = st.FindUser(login)) return UserJSON(st, *u);
  if (const Org* o = st.FindOrg(login)) {
    // Forgejo shows an organisation that owns a repository as a user.
    User u;
    u.id = o->id;
    u.login = o->name;
    u.full_name = o->full_name;
    return UserJSON(st, u);
  }
  User u;
  u.login = std::string(login);
  return UserJSON(st, u);
}

json::Value OrgJSON(const ForgeSim::State& st, const Org& o) {
  json::Object j;
  j["id"] = o.id;
  j["name"] = o.name;
  j["full_name"] = o.full_name;
  j["email"] = "";
  j["avatar_url"] = st.root_url + "avatars/" + o.name;
  j["description"] = o.description;
  j["website"] = o.website;
  j["location"] = o.location;
  j["visibility"] = o.visibility;
  j["repo_admin_change_team_access"] = false;
  j["username"] = o.name;
  return j;
}

json::Value LabelJSON(const ForgeSim::State& st, const Repo& r, const Label& l) {
  json::Object j;
  j["id"] = l.id;
  j["name"] = l.name;
  j["exclusive"] = l.exclusive;
  j["is_archived"] = l.is_archived;
  j["color"] = l.color;
  j["description"] = l.description;
  j["url"] = fmt::format("{}/labels/{}", repoAPI(st, r), l.id);
  return j;
}

json::Value RepoJSON(ForgeSim::State& st, const Repo& r, int depth) {
  int64_t open_issues = 0, open_pulls = 0;
  for (const auto& i : r.issues) {
    if (i.state != "open") continue;
    (i.is_pull ? open_pulls : open_issues)++;
  }
  json::Object j;
  j["id"] = r.id;
  j["owner"] = OwnerJSON(st, r.owner);
  j["name"] = r.name;
  j["full_name"] = r.owner + "/" + r.name;
  j["description"] = r.description;
  j["empty"] = r.branches.empty() && r.issues.empty();
  j["private"] = r.is_private;
  j["fork"] = r.fork;
  j["template"] = false;
  const Repo* parent = r.parent_id ? st.RepoByID(r.parent_id) : nullptr;
  j["parent"] = parent && depth == 0 ? RepoJSON(st, *parent, 1) : json::Value(nullptr);
  j["mirror"] = r.mirror;
  j["size"] = 0;
  j["language"] = "";
  j["html_url"] = repoHTML(st, r);
  j["url"] = repoAPI(st, r);
  j["ssh_url"] = fmt::format("ssh://git@127.0.0.1/{}/{}.git", r.owner, r.name);
  j["clone_url"] = repoHTML(st, r) + ".git";
  j["website"] = "";
  j["stars_count"] = 0;
  j["forks_count"] = 0;
  j["watchers_count"] = 1;
  j["open_issues_count"] = open_issues;
  j["open_pr_counter"] = open_pulls;
  j["release_counter"] = 0;
  j["default_branch"] = r.default_branch;
  j["archived"] = r.archived;
  j["created_at"] = TimeText(r.created_at);
  j["updated_at"] = TimeText(r.created_at);
  json::Object perm;
  perm["admin"] = true;
  perm["push"] = true;
  perm["pull"] = true;
  j["permissions"] = perm;
  j["has_issues"] = true;
  j["has_wiki"] = true;
  j["has_pull_requests"] = true;
  j["ignore_whitespace_conflicts"] = false;
  j["allow_merge_commits"] = true;
  j["allow_rebase"] = true;
  j["allow_rebase_explicit"] = true;
  j["allow_squash_merge"] = true;
  j["default_merge_style"] = "merge";
  return j;
}

json::Value IssueJSON(ForgeSim::State& st, Repo& r, const Issue& i) {
  json::Object j;
  j["id"] = i.id;
  j["url"] = fmt::format("{}/issues/{}", repoAPI(st, r), i.number);
  j["html_url"] =
      fmt::format("{}/{}/{}", repoHTML(st, r), i.is_pull ? "pulls" : "issues", i.number);
  j["number"] = i.number;
  j["user"] = OwnerJSON(st, i.user);
  j["original_author"] = "";
  j["original_author_id"] = 0;
  j["title"] = i.title;
  j["body"] = i.body;
  j["ref"] = i.ref;
  j["assets"] = json::Array();
  j["labels"] = labelsJSON(st, r, i);
  j["milestone"] = nullptr;
  j["assignee"] = i.assignees.empty() ? json::Value(nullptr) : OwnerJSON(st, i.assignees[0]);
  j["assignees"] = assigneesJSON(st, i);
  j["state"] = i.state;
  j["is_locked"] = i.is_locked;
  j["comments"] = static_cast<int64_t>(i.comments.size());
  j["created_at"] = TimeText(i.created_at);
  j["updated_at"] = TimeText(i.updated_at);
  j["closed_at"] = timeOrNull(i.closed_at);
  j["due_date"] = nullptr;
  if (i.is_pull) {
    json::Object pr;
    pr["merged"] = i.merged;
    pr["merged_at"] = timeOrNull(i.merged_at);
    pr["draft"] = i.Draft();
    pr["html_url"] = fmt::format("{}/pulls/{}", repoHTML(st, r), i.number);
    j["pull_request"] = pr;
  } else {
    j["pull_request"] = nullptr;
  }
  json::Object repo;
  repo["id"] = r.id;
  repo["name"] = r.name;
  repo["owner"] = r.owner;
  repo["full_name"] = r.owner + "/" + r.name;
  j["repository"] = repo;
  j["pin_order"] = 0;
  return j;
}

json::Value PullJSON(ForgeSim::State& st, Repo& r, const Issue& i) {
  json::Object j;
  j["id"] = i.id;
  j["url"] = fmt::format("{}/pulls/{}", repoHTML(st, r), i.number);
  j["number"] = i.number;
  j["user"] = OwnerJSON(st, i.user);
  j["title"] = i.title;
  j["body"] = i.body;
  j["labels"] = labelsJSON(st, r, i);
  j["milestone"] = nullptr;
  j["assignee"] = i.assignees.empty() ? json::Value(nullptr) : OwnerJSON(st, i.assignees[0]);
  j["assignees"] = assigneesJSON(st, i);
  j["requested_reviewers"] = json::Array();
  j["requested_reviewers_teams"] = json::Array();
  j["state"] = i.state;
  j["draft"] = i.Draft();
  j["is_locked"] = i.is_locked;
  j["comments"] = static_cast<int64_t>(i.comments.size());
  j["review_comments"] = 0;
  j["additions"] = 1;
  j["deletions"] = 0;
  j["changed_files"] = 1;
  j["html_url"] = fmt::format("{}/pulls/{}", repoHTML(st, r), i.number);
  j["diff_url"] = fmt::format("{}/pulls/{}.diff", repoHTML(st, r), i.number);
  j["patch_url"] = fmt::format("{}/pulls/{}.patch", repoHTML(st, r), i.number);
  // Forgejo reports drafts as not mergeable; null is a forge still working it out.
  j["mergeable"] =
      i.mergeable ? json::Value(*i.mergeable && !i.Draft() && !i.merged) : json::Value(nullptr);
  j["merged"] = i.merged;
  j["merged_at"] = timeOrNull(i.merged_at);
  j["merged_by"] = i.merged ? OwnerJSON(st, i.merged_by) : json::Value(nullptr);
  j["merge_commit_sha"] = i.merged ? json::Value(i.merge_commit_sha) : json::Value(nullptr);
  j["allow_maintainer_edit"] = false;
  auto base_sha = r.branches.count(i.base_ref) ? r.branches.at(i.base_ref) : std::string();
  j["base"] = branchJSON(st, r, i.base_ref, base_sha);
  std::string head_ref = i.head_deleted ? fmt::format("refs/pull/{}/head", i.number) : i.head_ref;
  j["head"] = branchJSON(st, r, head_ref, i.head_sha);
  j["head"].as_object()["label"] = i.head_ref;
  j["merge_base"] = base_sha;
  j["due_date"] = nullptr;
  j["created_at"] = TimeText(i.created_at);
  j["updated_at"] = TimeText(i.updated_at);
  j["closed_at"] = timeOrNull(i.closed_at);
  j["pin_order"] = 0;
  j["flow"] = 0;
  return j;
}

json::Value CommentJSON(ForgeSim::State& st, const Repo& r, const Issue& i, const Comment& c) {
  json::Object j;
  j["id"] = c.id;
  j["html_url"] = fmt::format("{}/{}/{}#issuecomment-{}", repoHTML(st, r),
                              i.is_pull ? "pulls" : "issues", i.number, c.id);
  j["pull_request_url"] = i.is_pull ? fmt::format("{}/pulls/{}", repoHTML(st, r), i.number) : "";
  j["issue_url"] = i.is_pull ? "" : fmt::format("{}/issues/{}", repoHTML(st, r), i.number);
  j["user"] = OwnerJSON(st, c.user);
  j["original_author"] = "";
  j["original_author_id"] = 0;
  j["body"] = c.body;
  j["assets"] = json::Array();
  j["created_at"] = TimeText(c.created_at);
  j["updated_at"] = TimeText(c.updated_at);
  return j;
}

json::Value ReviewJSON(ForgeSim::State& st, const Repo& r, const Issue& i, const Review& v) {
  json::Object j;
  j["id"] = v.id;
  j["user"] = OwnerJSON(st, v.user);
  j["team"] = nullptr;
  j["state"] = v.state;
  j["body"] = v.body;
  j["commit_id"] = v.commit_id;
  j["stale"] = v.stale;
  j["official"] = v.official;
  j["dismissed"] = v.dismissed;
  j["comments_count"] = 0;
  j["submitted_at"] = TimeText(v.submitted_at);
  j["updated_at"] = TimeText(v.submitted_at);
  j["html_url"] = fmt::format("{}/pulls/{}#issuecomment-{}", repoHTML(st, r), i.number, v.id);
  j["pull_request_url"] = fmt::format("{}/pulls/{}", repoHTML(st, r), i.number);
  return j;
}

json::Value StatusJSON(ForgeSim::State& st, const Repo& r, const Status& s) {
  json::Object j;
  j["id"] = s.id;
  j["status"] = s.status;
  j["target_url"] = s.target_url;
  j["description"] = s.description;
  j["url"] = fmt::format("{}/statuses/{}", repoAPI(st, r), s.sha);
  j["context"] = s.context;
  j["creator"] = OwnerJSON(st, s.creator);
  j["created_at"] = TimeText(s.created_at);
  j["updated_at"] = TimeText(s.created_at);
  return j;
}

json::Value HookJSON(const ForgeSim::State& st, const Hook& h) {
  (void)st;
  json::Object j;
  j["id"] = h.id;
  j["type"] = h.type;
  j["branch_filter"] = h.branch_filter;
  // The secret is never returned.
  json::Object config;
  auto get = [&](const char* k) {
    auto it = h.config.find(k);
    return it == h.config.end() ? std::string() : it->second;
  };
  config["content_type"] = get("content_type");
  config["url"] = get("url");
  j["url"] = get("url");
  j["content_type"] = get("content_type");
  j["config"] = config;
  j["metadata"] = nullptr;
  json::Array events;
  for (const auto& e : h.events) events.emplace_back(e);
  j["events"] = events;
  j["authorization_header"] = h.authorization_header;
  j["active"] = h.active;
  j["updated_at"] = TimeText(h.created_at);
  j["created_at"] = TimeText(h.created_at);
  return j;
}

}  // namespace tamo::forgesim
