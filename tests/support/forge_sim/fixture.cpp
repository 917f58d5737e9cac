// Loading the simulator's state from a fixture (format: fixture.md).

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "base/json.h"
#include "base/time_format.h"
#include "support/forge_sim/state.h"

namespace tamo::forgesim {
namespace {

// A timestamp in a fixture: RFC 3339 ("2025-03-01T10:00:00Z" or with an offset).
struct FixtureTime {
  SystemTime t{};
};

Error Decode(const json::Value& v, FixtureTime& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return json::TypeError(v, "time");
  std::string_view s(v.get_string());
  auto bad = [&] { return NewError(fmt::format("bad time {:?}", s)); };
  // A time written without a zone reads as UTC.
  std::string text(s);
  if (text.size() == 19) text += 'Z';
  SystemTime t;
  if (!ParseRfc3339(text, t)) return bad();
  // Years well inside what the nanosecond clock can hold.
  const int year = std::stoi(text.substr(0, 4));
  if (year < 1700 || year > 2200) return bad();
  out.t = t;
  return {};
}

}  // namespace

// Found by argument-dependent lookup, so these live in the records' namespace.
static Error Decode(const json::Value& v, User& out) {
  json::Fields f(v, "User");
  f("id", out.id)("login", out.login)("full_name", out.full_name)("email", out.email);
  f("is_admin", out.is_admin);
  return f.Done();
}

static Error Decode(const json::Value& v, Org& out) {
  json::Fields f(v, "Org");
  f("id", out.id)("name", out.name)("full_name", out.full_name)("description", out.description);
  f("website", out.website)("location", out.location)("visibility", out.visibility);
  f("members", out.members);
  return f.Done();
}

static Error Decode(const json::Value& v, Label& out) {
  json::Fields f(v, "Label");
  f("id", out.id)("name", out.name)("color", out.color)("description", out.description);
  f("exclusive", out.exclusive)("is_archived", out.is_archived);
  return f.Done();
}

static Error Decode(const json::Value& v, Comment& out) {
  json::Fields f(v, "Comment");
  FixtureTime created, updated;
  f("id", out.id)("user", out.user)("body", out.body)("created_at", created);
  f("updated_at", updated);
  out.created_at = created.t;
  out.updated_at = updated.t;
  return f.Done();
}

static Error Decode(const json::Value& v, Review& out) {
  json::Fields f(v, "Review");
  FixtureTime submitted;
  f("id", out.id)("user", out.user)("state", out.state)("body", out.body);
  f("commit_id", out.commit_id)("stale", out.stale)("official", out.official);
  f("dismissed", out.dismissed)("submitted_at", submitted);
  out.submitted_at = submitted.t;
  return f.Done();
}

static Error Decode(const json::Value& v, MergeOutcome& out) {
  json::Fields f(v, "MergeOutcome");
  f("status", out.status)("body", out.body)("message", out.message);
  return f.Done();
}

static Error Decode(const json::Value& v, Issue& out) {
  json::Fields f(v, "Issue");
  FixtureTime created, updated;
  f("id", out.id)("number", out.number)("title", out.title)("body", out.body)("ref", out.ref);
  f("state", out.state)("user", out.user)("labels", out.labels)("assignees", out.assignees);
  f("comments", out.comments)("is_locked", out.is_locked)("created_at", created);
  f("updated_at", updated);
  f("head", out.head_ref)("head_sha", out.head_sha)("base", out.base_ref);
  f("mergeable", out.mergeable)("merged", out.merged)("merged_by", out.merged_by);
  f("reviews", out.reviews);
  std::optional<MergeOutcome> merge;
  f("merge", merge);
  if (merge) out.merge_outcome = std::move(merge);
  out.created_at = created.t;
  out.updated_at = updated.t;
  return f.Done();
}

static Error Decode(const json::Value& v, Status& out) {
  json::Fields f(v, "Status");
  FixtureTime created;
  f("id", out.id)("sha", out.sha)("context", out.context)("status", out.status);
  f("description", out.description)("target_url", out.target_url)("creator", out.creator);
  f("created_at", created);
  out.created_at = created.t;
  return f.Done();
}

static Error Decode(const json::Value& v, Hook& out) {
  json::Fields f(v, "Hook");
  f("id", out.id)("type", out.type)("config", out.config)("events", out.events);
  f("branch_filter", out.branch_filter)("authorization_header", out.authorization_header);
  f("active", out.active);
  return f.Done();
}

namespace {

struct FixtureRepo {
  Repo repo;
  std::vector<Issue> pulls;
};

Error Decode(const json::Value& v, FixtureRepo& out) {
  json::Fields f(v, "Repo");
  Repo& r = out.repo;
  f("id", r.id)("owner", r.owner)("name", r.name)("description", r.description);
  f("default_branch", r.default_branch)("private", r.is_private)("fork", r.fork);
  f("mirror", r.mirror)("archived", r.archived)("branches", r.branches)("labels", r.labels);
  f("issues", r.issues)("statuses", r.statuses)("hooks", r.hooks)("pulls", out.pulls);
  return f.Done();
}

struct Fixture {
  std::string version;
  std::string user;
  std::string token;
  std::map<std::string, std::string> tokens;
  std::optional<bool> page_comments;
  int64_t delay_ms = 0;
  std::vector<User> users;
  std::vector<Org> orgs;
  std::vector<FixtureRepo> repos;
};

Error Decode(const json::Value& v, Fixture& out) {
  json::Fields f(v, "Fixture");
  f("version", out.version)("user", out.user)("token", out.token)("tokens", out.tokens);
  f("page_comments", out.page_comments)("users", out.users)("orgs", out.orgs);
  f("delay_ms", out.delay_ms);
  f("repos", out.repos);
  return f.Done();
}

}  // namespace

Error ForgeSim::LoadFixture(std::string_view text) {
  Fixture fx;
  if (Error e = json::Unmarshal(text, fx)) return Wrap("forge simulator: fixture: ", e);
  State& st = *state_;
  std::lock_guard lock(st.mu);
  if (!fx.version.empty()) st.opts.version = fx.version;
  if (!fx.user.empty()) {
    st.opts.user = fx.user;
    st.EnsureUser(fx.user).is_admin = true;
  }
  if (fx.page_comments) st.opts.page_comments = *fx.page_comments;
  if (fx.delay_ms > 0) st.opts.delay = std::chrono::milliseconds(fx.delay_ms);
  if (!fx.token.empty()) st.tokens[fx.token] = st.opts.user;
  for (const auto& u : fx.users) {
    User& added = st.EnsureUser(u.login);
    int64_t id = added.id;
    added = u;
    added.id = u.id ? u.id : id;
  }
  for (auto& [token, login] : fx.tokens) {
    st.EnsureUser(login);
    st.tokens[token] = login;
  }
  for (auto& o : fx.orgs) {
    if (o.name.empty()) return NewError("forge simulator: fixture: an organisation has no name");
    if (o.id == 0) o.id = st.NewID();
    for (const auto& m : o.members) st.EnsureUser(m);
    st.orgs.push_back(std::move(o));
  }
  for (auto& fr : fx.repos) {
    if (fr.repo.owner.empty() || fr.repo.name.empty()) {
      return NewError("forge simulator: fixture: a repository needs an owner and a name");
    }
    for (auto& p : fr.pulls) {
      p.is_pull = true;
      fr.repo.issues.push_back(std::move(p));
    }
    st.AddRepo(std::move(fr.repo));
  }
  return {};
}

Error ForgeSim::LoadFixtureFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return NewError(fmt::format("forge simulator: cannot read fixture {}", path));
  std::stringstream ss;
  ss << in.rdbuf();
  return LoadFixture(ss.str());
}

}  // namespace tamo::forgesim
