// The simulator's endpoints: each answers as Forgejo's API v1 handler does for
// the cases the system can meet (see forgejo-api notes in the forge client).

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "support/forge_sim/state.h"

namespace tamo::forgesim {
namespace {

using json::Value;

bool isInt(std::string_view s, int64_t& out) {
  long long v = 0;
  if (!ParseInt64(s, v)) return false;
  out = v;
  return true;
}

const Value* member(const Call& c, std::string_view name) {
  const Value* v = json::Field(c.in, name);
  return v && !v->is_null() ? v : nullptr;
}

std::optional<std::string> str(const Call& c, std::string_view name) {
  const Value* v = member(c, name);
  if (v && v->is_string()) return std::string(v->get_string());
  return std::nullopt;
}

std::string strOr(const Call& c, std::string_view name) { return str(c, name).value_or(""); }

std::optional<bool> boolean(const Call& c, std::string_view name) {
  const Value* v = member(c, name);
  if (v && v->is_bool()) return v->get_bool();
  return std::nullopt;
}

std::optional<std::vector<std::string>> strings(const Call& c, std::string_view name) {
  const Value* v = member(c, name);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& x : v->get_array()) {
    if (x.is_string()) out.emplace_back(x.get_string());
  }
  return out;
}

std::optional<std::vector<int64_t>> ints(const Call& c, std::string_view name) {
  const Value* v = member(c, name);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<int64_t> out;
  for (const auto& x : v->get_array()) {
    if (x.is_int64()) out.push_back(x.get_int64());
    if (x.is_uint64()) out.push_back(static_cast<int64_t>(x.get_uint64()));
  }
  return out;
}

bool requireToken(Call& c) {
  if (c.me) return true;
  APIError(c, 401, "token is required");
  return false;
}

bool validColor(std::string_view color) {
  std::string_view c = color;
  if (!c.empty() && c[0] == '#') c.remove_prefix(1);
  if (c.size() != 3 && c.size() != 6) return false;
  return std::all_of(c.begin(), c.end(), [](char ch) { return std::isxdigit((unsigned char)ch); });
}

bool validRepoName(std::string_view n) {
  if (n.empty() || n.size() > 100 || n == "." || n == "..") return false;
  return std::all_of(n.begin(), n.end(), [](char ch) {
    return std::isalnum((unsigned char)ch) || ch == '-' || ch == '_' || ch == '.';
  });
}

// Repository lookup for a call; answers 404 when absent or hidden.
Repo* repoOf(Call& c, size_t at = 1) {
  Repo* r = c.st.FindRepo(c.seg[at], c.seg[at + 1]);
  if (!r || (r->is_private && !c.me)) {
    NotFound(c);
    return nullptr;
  }
  return r;
}

Issue* issueOf(Call& c, Repo& r, const std::string& index, bool pull_only) {
  int64_t n = 0;
  Issue* i = isInt(index, n) ? c.st.FindIssue(r, n) : nullptr;
  if (!i || (pull_only && !i->is_pull)) {
    NotFound(c);
    return nullptr;
  }
  return i;
}

std::string login(const Call& c) { return c.me ? c.me->login : std::string(); }

void touch(Call& c, Issue& i) { i.updated_at = c.st.Tick(); }

// Applies "state" of an edit; false when the answer has been written.
bool applyState(Call& c, Issue& i) {
  auto state = str(c, "state");
  if (!state) return true;
  bool close = *state == "closed";
  if (i.merged && (close ? i.state != "closed" : true)) {
    APIError(c, 412, "cannot change state of this pull request, it was already merged");
    return false;
  }
  if (close && i.state != "closed") {
    i.state = "closed";
    i.closed_at = c.st.Tick();
  } else if (!close && i.state == "closed") {
    i.state = "open";
    i.closed_at.reset();
  }
  return true;
}

bool applyAssignees(Call& c, Issue& i) {
  auto assignees = strings(c, "assignees");
  if (!assignees) {
    if (auto one = str(c, "assignee"); one && !one->empty()) assignees = {*one};
  }
  if (!assignees) return true;
  std::vector<std::string> logins;
  for (const auto& a : *assignees) {
    User* u = c.st.FindUser(a);
    if (!u) {
      APIError(c, 422, fmt::format("user does not exist [uid: 0, name: {}]", a));
      return false;
    }
    if (std::find(logins.begin(), logins.end(), u->login) == logins.end()) {
      logins.push_back(u->login);
    }
  }
  i.assignees = std::move(logins);
  return true;
}

// ---- issues -----------------------------------------------------------------

// Writes a page of issues or pull requests in the order the "sort" query asks
// for (newest first by default), each rendered by `render`.
void writeListing(Call& c, Repo& r, std::vector<const Issue*> hits,
                  Value (*render)(ForgeSim::State&, Repo&, const Issue&)) {
  std::string sort = c.Q("sort");
  std::stable_sort(hits.begin(), hits.end(), [&](const Issue* a, const Issue* b) {
    if (sort == "oldest") return std::tie(a->created_at, a->id) < std::tie(b->created_at, b->id);
    if (sort == "recentupdate") return a->updated_at > b->updated_at;
    if (sort == "leastupdate") return a->updated_at < b->updated_at;
    return std::tie(a->created_at, a->id) > std::tie(b->created_at, b->id);
  });
  std::vector<Value> rows;
  for (const Issue* i : hits) rows.push_back(render(c.st, r, *i));
  WritePage(c, rows, ReadPaging(c, false), true);
}

void listIssues(Call& c, Repo& r) {
  std::string state = c.Q("state");
  if (state != "closed" && state != "all") state = "open";
  std::string type = c.Q("type");
  std::vector<int64_t> want;
  if (std::string names = c.Q("labels"); !names.empty()) {
    for (const std::string& n : Split(names, ",")) {
      if (Label* l = c.st.FindLabelByName(r, std::string(TrimSpace(n)))) want.push_back(l->id);
    }
  }
  std::string keyword = c.Q("q");
  std::string created_by = c.Q("created_by");
  std::string assigned_by = c.Q("assigned_by");
  std::vector<const Issue*> hits;
  for (const auto& i : r.issues) {
    if (state != "all" && i.state != state) continue;
    if (type == "issues" && i.is_pull) continue;
    if (type == "pulls" && !i.is_pull) continue;
    bool all_labels = std::all_of(want.begin(), want.end(), [&](int64_t id) {
      return std::find(i.label_ids.begin(), i.label_ids.end(), id) != i.label_ids.end();
    });
    if (!all_labels) continue;
    if (!keyword.empty() && i.title.find(keyword) == std::string::npos &&
        i.body.find(keyword) == std::string::npos) {
      continue;
    }
    if (!created_by.empty() && !EqualFold(i.user, created_by)) continue;
    if (!assigned_by.empty() &&
        std::none_of(i.assignees.begin(), i.assignees.end(),
                     [&](const std::string& a) { return EqualFold(a, assigned_by); })) {
      continue;
    }
    hits.push_back(&i);
  }
  writeListing(c, r, std::move(hits), IssueJSON);
}

void createIssue(Call& c, Repo& r) {
  if (!requireToken(c)) return;
  Issue i;
  i.title = strOr(c, "title");
  if (i.title.empty()) return APIError(c, 422, "[Title]: Required");
  i.body = strOr(c, "body");
  i.ref = strOr(c, "ref");
  i.user = login(c);
  if (!applyAssignees(c, i)) return;
  if (auto ids = ints(c, "labels")) {
    for (int64_t id : *ids) {
      if (c.st.FindLabel(r, id)) i.label_ids.push_back(id);
    }
  }
  int64_t n = c.st.AddIssue(r, std::move(i), false);
  Issue* added = c.st.FindIssue(r, n);
  if (boolean(c, "closed").value_or(false)) {
    added->state = "closed";
    added->closed_at = added->created_at;
  }
  WriteJSON(c, 201, IssueJSON(c.st, r, *added));
}

void editIssue(Call& c, Repo& r, Issue& i) {
  if (!requireToken(c)) return;
  if (auto t = str(c, "title"); t && !t->empty()) i.title = *t;
  if (auto b = str(c, "body")) i.body = *b;
  if (auto ref = str(c, "ref")) i.ref = *ref;
  if (!applyAssignees(c, i)) return;
  if (!applyState(c, i)) return;
  touch(c, i);
  WriteJSON(c, 201, IssueJSON(c.st, r, i));
}

void listComments(Call& c, Repo& r, Issue& i) {
  std::vector<Value> rows;
  for (const auto& cm : i.comments) rows.push_back(CommentJSON(c.st, r, i, cm));
  if (c.st.opts.page_comments) return WritePage(c, rows, ReadPaging(c, false), true);
  // Forgejo ignores page and limit on this list: every comment, every time.
  Paging all;
  all.all = true;
  WritePage(c, rows, all, false);
}

void createComment(Call& c, Repo& r, Issue& i) {
  if (!requireToken(c)) return;
  std::string body = strOr(c, "body");
  if (body.empty()) return APIError(c, 422, "[Body]: Required");
  if (i.is_locked && !c.me->is_admin) return APIError(c, 403, "issue is locked");
  Comment cm;
  cm.id = c.st.NewID();
  cm.user = login(c);
  cm.body = body;
  cm.created_at = cm.updated_at = c.st.Tick();
  i.comments.push_back(cm);
  i.updated_at = cm.created_at;
  WriteJSON(c, 201, CommentJSON(c.st, r, i, cm));
}

// ---- labels -----------------------------------------------------------------

void listLabels(Call& c, Repo& r) {
  std::vector<const Label*> ls;
  for (const auto& l : r.labels) ls.push_back(&l);
  std::stable_sort(ls.begin(), ls.end(),
                   [](const Label* a, const Label* b) { return a->name < b->name; });
  std::vector<Value> rows;
  for (const Label* l : ls) rows.push_back(LabelJSON(c.st, r, *l));
  WritePage(c, rows, ReadPaging(c, true), false);
}

void createLabel(Call& c, Repo& r) {
  if (!requireToken(c)) return;
  Label l;
  l.name = strOr(c, "name");
  l.color = strOr(c, "color");
  if (l.name.empty()) return APIError(c, 422, "[Name]: Required");
  if (!validColor(l.color)) return APIError(c, 422, "[Color]: Invalid color");
  l.description = strOr(c, "description");
  l.exclusive = boolean(c, "exclusive").value_or(false);
  l.is_archived = boolean(c, "is_archived").value_or(false);
  int64_t id = c.st.AddLabel(r, std::move(l));
  WriteJSON(c, 201, LabelJSON(c.st, r, *c.st.FindLabel(r, id)));
}

void getLabel(Call& c, Repo& r, const std::string& key) {
  int64_t id = 0;
  Label* l = isInt(key, id) ? c.st.FindLabel(r, id) : c.st.FindLabelByName(r, key);
  if (!l) return NotFound(c);
  WriteJSON(c, 200, LabelJSON(c.st, r, *l));
}

void issueLabels(Call& c, Repo& r, Issue& i) {
  if (!requireToken(c)) return;
  if (c.method == "DELETE") {
    i.label_ids.clear();
    touch(c, i);
    return WriteEmpty(c, 204);
  }
  std::vector<int64_t> ids;
  const Value* v = member(c, "labels");
  if (v && v->is_array()) {
    bool any_int = false, any_str = false;
    for (const auto& x : v->get_array()) {
      if (x.is_number()) any_int = true;
      if (x.is_string()) any_str = true;
    }
    if (any_int && any_str) return APIError(c, 400, "labels must be all integers or all strings");
    for (const auto& x : v->get_array()) {
      Label* l = nullptr;
      if (x.is_int64()) l = c.st.FindLabel(r, x.get_int64());
      if (x.is_string()) l = c.st.FindLabelByName(r, std::string(x.get_string()));
      if (l) ids.push_back(l->id);
    }
  }
  if (c.method == "PUT") i.label_ids.clear();
  for (int64_t id : ids) {
    Label* l = c.st.FindLabel(r, id);
    if (l->exclusive) {
      // An exclusive label removes the others of its scope ("scope/name").
      std::string scope = l->name.substr(0, l->name.rfind('/') + 1);
      std::erase_if(i.label_ids, [&](int64_t other) {
        Label* o = c.st.FindLabel(r, other);
        return o && !scope.empty() && StartsWith(o->name, scope) && o->id != id;
      });
    }
    if (std::find(i.label_ids.begin(), i.label_ids.end(), id) == i.label_ids.end()) {
      i.label_ids.push_back(id);
    }
  }
  touch(c, i);
  json::Array out;
  for (int64_t id : i.label_ids) {
    if (Label* l = c.st.FindLabel(r, id)) out.push_back(LabelJSON(c.st, r, *l));
  }
  WriteJSON(c, 200, out);
}

void deleteIssueLabel(Call& c, Repo& r, Issue& i, const std::string& key) {
  if (!requireToken(c)) return;
  int64_t id = 0;
  if (!isInt(key, id) || !c.st.FindLabel(r, id)) {
    return APIError(c, 422, fmt::format("label does not exist [id: {}]", key));
  }
  std::erase(i.label_ids, id);
  touch(c, i);
  WriteEmpty(c, 204);
}

// ---- pull requests ----------------------------------------------------------

void listPulls(Call& c, Repo& r) {
  std::string state = c.Q("state");  // missing: no filter, whatever the docs say
  if (!state.empty() && state != "open" && state != "closed" && state != "all") state = "open";
  int64_t milestone = 0;
  isInt(c.Q("milestone"), milestone);
  std::string poster = c.Q("poster");
  if (!poster.empty() && !c.st.FindUser(poster)) {
    return APIError(c, 400, fmt::format("user does not exist [name: {}]", poster));
  }
  std::vector<int64_t> label_ids;
  for (const auto& [k, v] : c.query) {
    if (k != "labels") continue;
    int64_t id = 0;
    if (!isInt(v, id)) return APIError(c, 500, "");
    label_ids.push_back(id);
  }
  std::vector<const Issue*> hits;
  for (const auto& i : r.issues) {
    if (!i.is_pull) continue;
    if (!state.empty() && state != "all" && i.state != state) continue;
    if (!poster.empty() && !EqualFold(i.user, poster)) continue;
    if (!label_ids.empty() && std::none_of(label_ids.begin(), label_ids.end(), [&](int64_t id) {
          return std::find(i.label_ids.begin(), i.label_ids.end(), id) != i.label_ids.end();
        })) {
      continue;
    }
    hits.push_back(&i);
  }
  writeListing(c, r, std::move(hits), PullJSON);
}

void createPull(Call& c, Repo& r) {
  if (!requireToken(c)) return;
  std::string head = strOr(c, "head"), base = strOr(c, "base"), title = strOr(c, "title");
  if (head.empty()) return APIError(c, 422, "[Head]: Required");
  if (base.empty()) return APIError(c, 422, "[Base]: Required");
  if (title.empty()) return APIError(c, 422, "[Title]: Required");
  size_t colon = head.find(':');
  std::string head_branch = head.substr(colon + 1);
  // "owner:branch" names a branch of that owner's fork of this repository.
  Repo* head_repo = &r;
  if (colon != std::string::npos && !EqualFold(head.substr(0, colon), r.owner)) {
    head_repo = nullptr;
    for (auto& f : c.st.repos) {
      if (f.parent_id == r.id && EqualFold(f.owner, head.substr(0, colon))) head_repo = &f;
    }
  }
  if (head_branch == base && head_repo == &r) {
    return APIError(c, 422,
                    "Invalid PullRequest: There are no changes between the head and the base");
  }
  // Repositories declared without branches accept any; otherwise both must exist.
  if (!r.branches.empty() && !r.branches.count(base)) return NotFound(c);
  if (!head_repo || (!head_repo->branches.empty() && !head_repo->branches.count(head_branch))) {
    return NotFound(c);
  }
  for (const auto& i : r.issues) {
    if (i.is_pull && i.state == "open" && i.head_ref == head_branch && i.base_ref == base) {
      return APIError(c, 409,
                      fmt::format("pull request already exists for these targets [id: {}, "
                                  "issue_id: {}, head_repo_id: {}, base_repo_id: {}, "
                                  "head_branch: {}, base_branch: {}]",
                                  i.id, i.id, r.id, r.id, head_branch, base));
    }
  }
  Issue p;
  p.is_pull = true;
  p.title = title;
  p.body = strOr(c, "body");
  p.user = login(c);
  p.head_ref = head_branch;
  p.base_ref = base;
  if (auto it = head_repo->branches.find(head_branch); it != head_repo->branches.end()) {
    p.head_sha = it->second;
  }
  if (!applyAssignees(c, p)) return;
  if (auto ids = ints(c, "labels")) {
    for (int64_t id : *ids) {
      if (c.st.FindLabel(r, id)) p.label_ids.push_back(id);
    }
  }
  int64_t n = c.st.AddIssue(r, std::move(p), true);
  WriteJSON(c, 201, PullJSON(c.st, r, *c.st.FindIssue(r, n)));
}

void editPull(Call& c, Repo& r, Issue& i) {
  if (!requireToken(c)) return;
  // EditPullRequestOption has no draft member: a "draft" key is ignored.
  if (auto t = str(c, "title"); t && !t->empty()) i.title = *t;
  if (auto b = str(c, "body")) i.body = *b;
  if (auto base = str(c, "base"); base && !base->empty() && *base != i.base_ref) {
    if (i.state == "closed") return APIError(c, 422, "cannot change base of a closed pull request");
    if (!r.branches.empty() && !r.branches.count(*base)) return NotFound(c);
    i.base_ref = *base;
  }
  if (!applyAssignees(c, i)) return;
  if (auto ids = ints(c, "labels")) {
    i.label_ids.clear();
    for (int64_t id : *ids) {
      if (c.st.FindLabel(r, id)) i.label_ids.push_back(id);
    }
  }
  if (!applyState(c, i)) return;
  touch(c, i);
  WriteJSON(c, 201, PullJSON(c.st, r, i));
}

void mergePull(Call& c, Repo& r, Issue& i) {
  if (c.method == "GET") return i.merged ? WriteEmpty(c, 204) : NotFound(c);
  if (!requireToken(c)) return;
  // The body is validated before the handler looks at the pull request.
  static const std::set<std::string> styles = {
      "merge", "rebase", "rebase-merge", "squash", "fast-forward-only", "manually-merged"};
  std::string style = strOr(c, "Do");
  if (!styles.count(style)) return APIError(c, 422, "[Do]: Required");
  if (i.merged) return APIError(c, 405, "");
  if (i.state == "closed") return NotFound(c);
  if (i.merge_outcome) {
    c.resp.status = i.merge_outcome->status;
    if (!i.merge_outcome->body.empty()) {
      c.resp.headers.Set("Content-Type", "application/json;charset=utf-8");
      c.resp.body = i.merge_outcome->body;
    } else {
      APIError(c, i.merge_outcome->status, i.merge_outcome->message);
    }
    return;
  }
  if (i.Draft()) return APIError(c, 405, "Work in progress PRs cannot be merged");
  if (i.mergeable != true) return APIError(c, 405, "Please try again later");
  if (boolean(c, "merge_when_checks_succeed").value_or(false)) {
    i.auto_merge_scheduled = true;
    return WriteEmpty(c, 201);
  }
  SystemTime now = c.st.Tick();
  i.merged = true;
  i.merged_at = now;
  i.merged_by = login(c);
  i.merge_style = style;
  i.merge_commit_sha = fmt::format("{:040x}", c.st.NewID() * 7919);
  i.state = "closed";
  i.closed_at = now;
  i.updated_at = now;
  if (!i.base_ref.empty()) r.branches[i.base_ref] = i.merge_commit_sha;
  if (boolean(c, "delete_branch_after_merge").value_or(false) && !i.head_ref.empty()) {
    r.branches.erase(i.head_ref);
    i.head_deleted = true;
  }
  WriteEmpty(c, 200);
}

void listReviews(Call& c, Repo& r, Issue& i) {
  std::vector<Value> rows;
  for (const auto& v : i.reviews) {
    bool hidden =
        v.state == "PENDING" && !(c.me && (c.me->is_admin || EqualFold(c.me->login, v.user)));
    if (!hidden) rows.push_back(ReviewJSON(c.st, r, i, v));
  }
  WritePage(c, rows, ReadPaging(c, true), false);
}

void dismissReview(Call& c, Repo& r, Issue& i, const std::string& key) {
  if (!requireToken(c)) return;
  int64_t id = 0;
  Review* v = nullptr;
  if (isInt(key, id)) {
    for (auto& x : i.reviews) {
      if (x.id == id) v = &x;
    }
  }
  if (!v) return NotFound(c);
  if (!c.me->is_admin) return APIError(c, 403, "Must be repo admin");
  if (v->state != "APPROVED" && v->state != "REQUEST_CHANGES") {
    return APIError(
        c, 403,
        "not need to dismiss this review because it's type is not Approve or change request");
  }
  if (i.state == "closed")
    return APIError(c, 403, "not need to dismiss this review because the pr is closed or merged");
  v->dismissed = true;
  v->dismiss_message = strOr(c, "message");
  if (boolean(c, "priors").value_or(false)) {
    for (auto& x : i.reviews) {
      if (x.user == v->user) x.dismissed = true;
    }
  }
  WriteJSON(c, 200, ReviewJSON(c.st, r, i, *v));
}

// ---- statuses ---------------------------------------------------------------

std::string resolveRef(Repo& r, const std::string& ref) {
  if (auto it = r.branches.find(ref); it != r.branches.end()) return it->second;
  if (ref.size() >= 4) {
    for (const auto& s : r.statuses) {
      if (StartsWith(s.sha, ref)) return s.sha;
    }
  }
  return ref;
}

int rank(const std::string& s) {
  if (s == "error") return 0;
  if (s == "failure") return 1;
  if (s == "warning") return 2;
  if (s == "pending") return 3;
  return 4;
}

void combinedStatus(Call& c, Repo& r, const std::string& ref) {
  if (ref.empty()) return APIError(c, 400, "ref is empty");
  std::string sha = resolveRef(r, ref);
  // The latest status of each context, newest first.
  std::vector<const Status*> latest;
  for (auto it = r.statuses.rbegin(); it != r.statuses.rend(); ++it) {
    if (it->sha != sha) continue;
    bool seen = std::any_of(latest.begin(), latest.end(),
                            [&](const Status* s) { return s->context == it->context; });
    if (!seen) latest.push_back(&*it);
  }
  Paging p = ReadPaging(c, false);
  auto [start, end] = PageBounds(static_cast<int64_t>(latest.size()), p);
  json::Object j;
  // Forgejo answers a page without statuses (none at all, or past the last) with
  // the zero object and no count.
  if (start == end) {
    j["state"] = "";
    j["sha"] = "";
    j["total_count"] = 0;
    j["statuses"] = nullptr;
    j["repository"] = nullptr;
    j["commit_url"] = "";
    j["url"] = "";
    return WriteJSON(c, 200, j);
  }
  c.resp.headers.Set("X-Total-Count", std::to_string(latest.size()));
  json::Array statuses;
  std::string worst = "success";
  for (int64_t k = start; k < end; ++k) {
    statuses.push_back(StatusJSON(c.st, r, *latest[k]));
    if (rank(latest[k]->status) < rank(worst)) worst = latest[k]->status;
  }
  if (worst == "error") worst = "failure";
  j["state"] = worst;
  j["sha"] = sha;
  j["total_count"] = static_cast<int64_t>(statuses.size());
  j["statuses"] = statuses;
  j["repository"] = RepoJSON(c.st, r);
  j["commit_url"] =
      fmt::format("{}api/v1/repos/{}/{}/git/commits/{}", c.st.root_url, r.owner, r.name, sha);
  j["url"] =
      fmt::format("{}api/v1/repos/{}/{}/commits/{}/status", c.st.root_url, r.owner, r.name, sha);
  WriteJSON(c, 200, j);
}

void listStatuses(Call& c, Repo& r, const std::string& ref) {
  std::string sha = resolveRef(r, ref);
  std::vector<Value> rows;
  for (auto it = r.statuses.rbegin(); it != r.statuses.rend(); ++it) {
    if (it->sha == sha && (c.Q("state").empty() || it->status == c.Q("state"))) {
      rows.push_back(StatusJSON(c.st, r, *it));
    }
  }
  WritePage(c, rows, ReadPaging(c, false), true);
}

void createStatus(Call& c, Repo& r, const std::string& sha) {
  if (!requireToken(c)) return;
  static const std::set<std::string> states = {"pending", "success", "error", "failure", "warning"};
  Status s;
  s.sha = sha;
  s.status = strOr(c, "state");
  if (!states.count(s.status)) return APIError(c, 422, "[State]: Invalid");
  s.context = strOr(c, "context");
  if (s.context.empty()) s.context = "default";
  s.description = strOr(c, "description");
  s.target_url = strOr(c, "target_url");
  s.creator = login(c);
  s.id = c.st.NewID();
  s.created_at = c.st.Tick();
  r.statuses.push_back(s);
  WriteJSON(c, 201, StatusJSON(c.st, r, s));
}

// ---- users, organisations, repositories, hooks ------------------------------

std::vector<Value> repoRows(Call& c, const std::vector<Repo*>& repos) {
  std::vector<Value> rows;
  for (Repo* r : repos) rows.push_back(RepoJSON(c.st, *r));
  return rows;
}

void createRepo(Call& c, const std::string& owner, int ok_status, Repo r) {
  if (!validRepoName(r.name)) return APIError(c, 422, "[Name]: Invalid");
  if (c.st.FindRepo(owner, r.name)) {
    return APIError(c, 409, "The repository with the same name already exists.");
  }
  r.owner = owner;
  int64_t id = c.st.AddRepo(std::move(r));
  WriteJSON(c, ok_status, RepoJSON(c.st, *c.st.RepoByID(id)));
}

bool localAddress(const std::string& addr) {
  std::string a = ToLower(addr);
  size_t scheme = a.find("://");
  std::string host = scheme == std::string::npos ? a : a.substr(scheme + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  if (size_t at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  if (!host.empty() && host[0] == '[')
    host = host.substr(1, host.find(']') - 1);
  else
    host = host.substr(0, host.find(':'));
  return host == "localhost" || StartsWith(host, "127.") || StartsWith(host, "10.") ||
         StartsWith(host, "192.168.") || host == "::1" || StartsWith(host, "169.254.") ||
         (StartsWith(host, "172.") && [&] {
           long long second = 0;
           ParseInt64(host.substr(4, host.find('.', 4) - 4), second);
           return second >= 16 && second <= 31;
         }());
}

void migrate(Call& c) {
  if (!requireToken(c)) return;
  std::string clone = strOr(c, "clone_addr");
  std::string name = strOr(c, "repo_name");
  if (clone.empty()) return APIError(c, 422, "[CloneAddr]: Required");
  if (name.empty()) return APIError(c, 422, "[RepoName]: Required");
  std::string lower = ToLower(clone);
  if (!StartsWith(lower, "http://") && !StartsWith(lower, "https://") &&
      !StartsWith(lower, "git://")) {
    return APIError(c, 422, "Invalid url");
  }
  if (!c.st.opts.allow_local_networks && localAddress(clone)) {
    return APIError(c, 422, "You can not import from disallowed hosts.");
  }
  std::string owner = strOr(c, "repo_owner");
  if (owner.empty()) owner = c.me->login;
  if (!c.st.OwnerExists(owner))
    return APIError(c, 422, fmt::format("user does not exist [name: {}]", owner));
  Repo r;
  r.name = name;
  r.description = strOr(c, "description");
  r.is_private = boolean(c, "private").value_or(false);
  r.mirror = boolean(c, "mirror").value_or(false);
  r.branches["main"] = fmt::format("{:040x}", c.st.NewID());
  createRepo(c, owner, 201, std::move(r));
}

// Reads the members an edit or a creation may set; false when the answer has
// been written.
bool readHookConfig(Call& c, Hook& h, bool create) {
  if (const Value* cfg = member(c, "config"); cfg && cfg->is_object()) {
    for (const auto& kv : cfg->get_object()) {
      if (kv.value().is_string())
        h.config[std::string(kv.key())] = std::string(kv.value().get_string());
    }
  } else if (create) {
    h.config.clear();
  }
  if (h.config["url"].empty()) {
    APIError(c, 422, "Missing config option: url");
    return false;
  }
  std::string ct = h.config["content_type"];
  if (ct != "json" && ct != "form") {
    APIError(c, 422, "Invalid content type");
    return false;
  }
  if (auto events = strings(c, "events")) h.events = *events;
  if (h.events.empty()) h.events = {"push"};
  if (auto bf = str(c, "branch_filter")) h.branch_filter = *bf;
  if (h.branch_filter.empty()) h.branch_filter = "*";
  if (auto ah = str(c, "authorization_header")) h.authorization_header = *ah;
  if (auto active = boolean(c, "active")) h.active = *active;
  return true;
}

void hook(Call& c, Repo& r, const std::string& key) {
  if (!requireToken(c)) return;
  int64_t id = 0;
  auto it = isInt(key, id) ? std::find_if(r.hooks.begin(), r.hooks.end(),
                                          [&](const Hook& h) { return h.id == id; })
                           : r.hooks.end();
  if (it == r.hooks.end()) return NotFound(c);
  if (c.method == "GET") return WriteJSON(c, 200, HookJSON(c.st, *it));
  if (c.method == "DELETE") {
    r.hooks.erase(it);
    return WriteEmpty(c, 204);
  }
  Hook edited = *it;
  if (!readHookConfig(c, edited, false)) return;
  *it = std::move(edited);
  WriteJSON(c, 200, HookJSON(c.st, *it));
}

void hooks(Call& c, Repo& r) {
  if (!requireToken(c)) return;
  if (c.method == "GET") {
    std::vector<Value> rows;
    for (const auto& h : r.hooks) rows.push_back(HookJSON(c.st, h));
    return WritePage(c, rows, ReadPaging(c, true), false);
  }
  static const std::set<std::string> types = {
      "forgejo", "gitea",  "gogs",   "slack",      "discord",   "dingtalk",        "telegram",
      "msteams", "feishu", "matrix", "wechatwork", "packagist", "sourcehut_builds"};
  Hook h;
  h.type = strOr(c, "type");
  if (!types.count(h.type)) return APIError(c, 422, "Invalid hook type");
  if (!readHookConfig(c, h, true)) return;
  h.id = c.st.NewID();
  h.created_at = c.st.Tick();
  r.hooks.push_back(h);
  WriteJSON(c, 201, HookJSON(c.st, h));
}

void methodNotAllowed(Call& c) {
  c.resp.status = 405;
  c.resp.body.clear();
}

}  // namespace

void Route(Call& c) {
  const auto& s = c.seg;
  const std::string& m = c.method;
  size_t n = s.size();
  auto is = [&](std::initializer_list<const char*> want) {
    if (want.size() != n) return false;
    size_t k = 0;
    for (const char* w : want) {
      if (std::string_view(w) != "*" && s[k] != w) return false;
      ++k;
    }
    return true;
  };

  if (is({"version"})) {
    if (m != "GET") return methodNotAllowed(c);
    json::Object v;
    v["version"] = c.st.opts.version;
    return WriteJSON(c, 200, v);
  }
  if (is({"user"})) {
    if (!requireToken(c)) return;
    return WriteJSON(c, 200, UserJSON(c.st, *c.me));
  }
  if (is({"user", "orgs"})) {
    if (!requireToken(c)) return;
    std::vector<const Org*> mine;
    for (const auto& o : c.st.orgs) {
      if (std::any_of(o.members.begin(), o.members.end(),
                      [&](const std::string& l) { return EqualFold(l, c.me->login); })) {
        mine.push_back(&o);
      }
    }
    std::sort(mine.begin(), mine.end(),
              [](const Org* a, const Org* b) { return a->name < b->name; });
    std::vector<Value> rows;
    for (const Org* o : mine) rows.push_back(OrgJSON(c.st, *o));
    return WritePage(c, rows, ReadPaging(c, true), true);
  }
  if (is({"user", "repos"})) {
    if (!requireToken(c)) return;
    std::vector<Repo*> mine;
    for (auto& r : c.st.repos) {
      if (EqualFold(r.owner, c.me->login)) mine.push_back(&r);
    }
    std::string order = c.Q("order_by");
    if (order == "id") {
      std::sort(mine.begin(), mine.end(), [](Repo* a, Repo* b) { return a->id < b->id; });
    } else if (order == "newest") {
      std::sort(mine.begin(), mine.end(), [](Repo* a, Repo* b) { return a->id > b->id; });
    } else {
      std::sort(mine.begin(), mine.end(), [](Repo* a, Repo* b) { return a->name < b->name; });
    }
    return WritePage(c, repoRows(c, mine), ReadPaging(c, false), true);
  }
  if (is({"orgs"})) {
    if (m != "POST") return methodNotAllowed(c);
    if (!requireToken(c)) return;
    Org o;
    o.name = strOr(c, "username");
    if (o.name.empty()) return APIError(c, 422, "[UserName]: Required");
    if (c.st.OwnerExists(o.name))
      return APIError(c, 422, fmt::format("user already exists [name: {}]", o.name));
    o.full_name = strOr(c, "full_name");
    o.description = strOr(c, "description");
    o.website = strOr(c, "website");
    o.location = strOr(c, "location");
    o.visibility = strOr(c, "visibility");
    if (o.visibility.empty()) o.visibility = "public";
    if (o.visibility != "public" && o.visibility != "limited" && o.visibility != "private") {
      return APIError(c, 422, "[Visibility]: Invalid");
    }
    o.members = {c.me->login};
    o.id = c.st.NewID();
    c.st.orgs.push_back(o);
    return WriteJSON(c, 201, OrgJSON(c.st, o));
  }
  if (is({"orgs", "*"})) {
    if (m != "GET") return methodNotAllowed(c);
    Org* o = c.st.FindOrg(s[1]);
    if (!o) return NotFound(c);
    return WriteJSON(c, 200, OrgJSON(c.st, *o));
  }
  if (is({"orgs", "*", "repos"})) {
    Org* o = c.st.FindOrg(s[1]);
    if (m == "POST") {
      if (!requireToken(c)) return;
      if (!o) return APIError(c, 422, fmt::format("org does not exist [name: {}]", s[1]));
      Repo r;
      r.name = strOr(c, "name");
      r.description = strOr(c, "description");
      r.is_private = boolean(c, "private").value_or(false);
      std::string branch = strOr(c, "default_branch");
      if (!branch.empty()) r.default_branch = branch;
      if (boolean(c, "auto_init").value_or(false)) {
        r.branches[r.default_branch] = fmt::format("{:040x}", c.st.NewID());
      }
      return createRepo(c, o->name, 201, std::move(r));
    }
    if (m != "GET") return methodNotAllowed(c);
    if (!o) return NotFound(c);
    std::vector<Repo*> repos;
    for (auto& r : c.st.repos) {
      if (EqualFold(r.owner, o->name) && (!r.is_private || c.me)) repos.push_back(&r);
    }
    std::sort(repos.begin(), repos.end(), [](Repo* a, Repo* b) { return a->id < b->id; });
    return WritePage(c, repoRows(c, repos), ReadPaging(c, false), true);
  }
  if (is({"repos", "migrate"})) {
    if (m != "POST") return methodNotAllowed(c);
    return migrate(c);
  }
  if (n < 3 || s[0] != "repos") return NotFound(c);

  Repo* r = repoOf(c);
  if (!r) return;
  if (n == 3) {
    if (m == "GET") return WriteJSON(c, 200, RepoJSON(c.st, *r));
    if (m != "DELETE") return methodNotAllowed(c);
    if (!requireToken(c)) return;
    int64_t id = r->id;
    std::erase_if(c.st.repos, [&](const Repo& x) { return x.id == id; });
    return WriteEmpty(c, 204);
  }
  const std::string& what = s[3];
  if (what == "forks" && n == 4) {
    if (m != "POST") return methodNotAllowed(c);
    if (!requireToken(c)) return;
    std::string owner = c.me->login;
    if (auto org = str(c, "organization"); org && !org->empty()) {
      Org* o = c.st.FindOrg(*org);
      if (!o) return APIError(c, 422, fmt::format("org does not exist [name: {}]", *org));
      owner = o->name;
    }
    Repo f;
    f.name = str(c, "name").value_or(r->name);
    if (f.name.empty()) f.name = r->name;
    f.description = r->description;
    f.fork = true;
    f.parent_id = r->id;
    f.default_branch = r->default_branch;
    f.branches = r->branches;
    return createRepo(c, owner, 202, std::move(f));
  }
  if (what == "issues") {
    if (n == 4) {
      if (m == "GET") return listIssues(c, *r);
      if (m == "POST") return createIssue(c, *r);
      return methodNotAllowed(c);
    }
    Issue* i = issueOf(c, *r, s[4], false);
    if (!i) return;
    if (n == 5) {
      if (m == "GET") return WriteJSON(c, 200, IssueJSON(c.st, *r, *i));
      if (m == "PATCH") return editIssue(c, *r, *i);
      return methodNotAllowed(c);
    }
    if (n == 6 && s[5] == "comments") {
      if (m == "GET") return listComments(c, *r, *i);
      if (m == "POST") return createComment(c, *r, *i);
      return methodNotAllowed(c);
    }
    if (n == 6 && s[5] == "labels") {
      if (m == "POST" || m == "PUT" || m == "DELETE") return issueLabels(c, *r, *i);
      if (m == "GET") {
        json::Array out;
        for (int64_t id : i->label_ids) {
          if (Label* l = c.st.FindLabel(*r, id)) out.push_back(LabelJSON(c.st, *r, *l));
        }
        return WriteJSON(c, 200, out);
      }
      return methodNotAllowed(c);
    }
    if (n == 7 && s[5] == "labels") {
      if (m != "DELETE") return methodNotAllowed(c);
      return deleteIssueLabel(c, *r, *i, s[6]);
    }
    return NotFound(c);
  }
  if (what == "labels") {
    if (n == 4) {
      if (m == "GET") return listLabels(c, *r);
      if (m == "POST") return createLabel(c, *r);
      return methodNotAllowed(c);
    }
    if (n == 5 && m == "GET") return getLabel(c, *r, s[4]);
    return NotFound(c);
  }
  if (what == "pulls") {
    if (n == 4) {
      if (m == "GET") return listPulls(c, *r);
      if (m == "POST") return createPull(c, *r);
      return methodNotAllowed(c);
    }
    Issue* i = issueOf(c, *r, s[4], true);
    if (!i) return;
    if (n == 5) {
      if (m == "GET") return WriteJSON(c, 200, PullJSON(c.st, *r, *i));
      if (m == "PATCH") return editPull(c, *r, *i);
      return methodNotAllowed(c);
    }
    if (n == 6 && s[5] == "merge") return mergePull(c, *r, *i);
    if (n == 6 && s[5] == "reviews") {
      if (m != "GET") return methodNotAllowed(c);
      return listReviews(c, *r, *i);
    }
    if (n == 8 && s[5] == "reviews" && s[7] == "dismissals") {
      if (m != "POST") return methodNotAllowed(c);
      return dismissReview(c, *r, *i, s[6]);
    }
    return NotFound(c);
  }
  if (what == "commits" && n == 6 && s[5] == "status") {
    if (m != "GET") return methodNotAllowed(c);
    return combinedStatus(c, *r, s[4]);
  }
  if (what == "commits" && n == 6 && s[5] == "statuses") {
    if (m != "GET") return methodNotAllowed(c);
    return listStatuses(c, *r, s[4]);
  }
  if (what == "statuses" && n == 5) {
    if (m == "POST") return createStatus(c, *r, s[4]);
    if (m == "GET") return listStatuses(c, *r, s[4]);
    return methodNotAllowed(c);
  }
  if (what == "hooks" && n == 4) {
    if (m != "GET" && m != "POST") return methodNotAllowed(c);
    return hooks(c, *r);
  }
  if (what == "hooks" && n == 5) {
    if (m != "GET" && m != "PATCH" && m != "DELETE") return methodNotAllowed(c);
    return hook(c, *r, s[4]);
  }
  NotFound(c);
}

}  // namespace tamo::forgesim
