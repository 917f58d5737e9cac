#include "support/forge_sim/forge_sim.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "base/strings.h"
#include "net/url_escape.h"
#include "support/forge_sim/state.h"
#include "support/forge_sim/webhooks.h"

namespace tamo::forgesim {
namespace {

// 2025-01-01T00:00:00Z: the logical clock's start.
constexpr int64_t kEpoch = 1735689600;

// RFC 3986 remove_dot_segments on a raw path, as an HTTP stack or a proxy in
// front of the forge would apply it before routing.
std::string removeDotSegments(std::string_view path) {
  std::vector<std::string> out;
  std::vector<std::string> parts = Split(path, "/");
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    bool last = i + 1 == parts.size();
    if (p == ".") {
      if (last) out.emplace_back();
      continue;
    }
    if (p == "..") {
      if (out.size() > 1) out.pop_back();
      if (last) out.emplace_back();
      continue;
    }
    out.push_back(p);
  }
  return JoinStrings(out, "/");
}

// Ends a request that gets no answer: the listener closes its connection.
struct Dropped : std::runtime_error {
  Dropped() : std::runtime_error("forge simulator: request dropped by a fault") {}
};

// The lock is held by the caller.
void releaseStalls(ForgeSim::State& st) {
  ++st.stall_release;
  st.stall_cv.notify_all();
}

}  // namespace

bool Issue::Draft() const {
  std::string t = ToLower(title);
  return StartsWith(t, "wip:") || StartsWith(t, "[wip]");
}

// ---- state ------------------------------------------------------------------

SystemTime ForgeSim::State::Tick() { return SystemTime(std::chrono::seconds(kEpoch + ++ticks)); }

User* ForgeSim::State::FindUser(std::string_view login) {
  for (auto& u : users) {
    if (EqualFold(u.login, login)) return &u;
  }
  return nullptr;
}

Org* ForgeSim::State::FindOrg(std::string_view name) {
  for (auto& o : orgs) {
    if (EqualFold(o.name, name)) return &o;
  }
  return nullptr;
}

bool ForgeSim::State::OwnerExists(std::string_view login) {
  return FindUser(login) || FindOrg(login);
}

Repo* ForgeSim::State::FindRepo(std::string_view owner, std::string_view name) {
  for (auto& r : repos) {
    if (EqualFold(r.owner, owner) && EqualFold(r.name, name)) return &r;
  }
  return nullptr;
}

Repo* ForgeSim::State::RepoByID(int64_t id) {
  for (auto& r : repos) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

Issue* ForgeSim::State::FindIssue(Repo& r, int64_t number) {
  for (auto& i : r.issues) {
    if (i.number == number) return &i;
  }
  return nullptr;
}

Label* ForgeSim::State::FindLabel(Repo& r, int64_t id) {
  for (auto& l : r.labels) {
    if (l.id == id) return &l;
  }
  return nullptr;
}

Label* ForgeSim::State::FindLabelByName(Repo& r, std::string_view name) {
  for (auto& l : r.labels) {
    if (l.name == name) return &l;
  }
  return nullptr;
}

User& ForgeSim::State::EnsureUser(std::string_view login) {
  if (User* u = FindUser(login)) return *u;
  User u;
  u.id = NewID();
  u.login = std::string(login);
  users.push_back(std::move(u));
  return users.back();
}

int64_t ForgeSim::State::NextNumber(const Repo& r) const {
  int64_t n = 0;
  for (const auto& i : r.issues) n = std::max(n, i.number);
  return n + 1;
}

int64_t ForgeSim::State::AddLabel(Repo& r, Label l) {
  if (l.id == 0) l.id = NewID();
  std::string c = ToLower(l.color);
  if (!c.empty() && c[0] == '#') c.erase(0, 1);
  if (c.size() == 3) c = {c[0], c[0], c[1], c[1], c[2], c[2]};
  l.color = c;
  r.labels.push_back(std::move(l));
  return r.labels.back().id;
}

int64_t ForgeSim::State::AddRepo(Repo r) {
  if (!OwnerExists(r.owner)) EnsureUser(r.owner);
  if (r.id == 0) r.id = NewID();
  if (r.created_at == SystemTime{}) r.created_at = Tick();
  std::vector<Label> labels = std::move(r.labels);
  std::vector<Issue> issues = std::move(r.issues);
  r.labels.clear();
  r.issues.clear();
  for (auto& s : r.statuses) {
    if (s.id == 0) s.id = NewID();
    if (s.created_at == SystemTime{}) s.created_at = Tick();
    if (s.creator.empty()) s.creator = opts.user;
  }
  for (auto& h : r.hooks) {
    if (h.id == 0) h.id = NewID();
    if (h.created_at == SystemTime{}) h.created_at = Tick();
  }
  repos.push_back(std::move(r));
  Repo& added = repos.back();
  for (auto& l : labels) AddLabel(added, std::move(l));
  for (auto& i : issues) {
    bool pull = i.is_pull;
    AddIssue(added, std::move(i), pull);
  }
  return added.id;
}

int64_t ForgeSim::State::AddIssue(Repo& r, Issue i, bool pull) {
  i.is_pull = i.is_pull || pull;
  if (i.number == 0) i.number = NextNumber(r);
  if (i.id == 0) i.id = NewID();
  if (i.user.empty()) i.user = opts.user;
  EnsureUser(i.user);
  for (const auto& a : i.assignees) EnsureUser(a);
  if (i.created_at == SystemTime{}) i.created_at = Tick();
  if (i.updated_at == SystemTime{}) i.updated_at = i.created_at;
  if (i.state == "closed" && !i.closed_at) i.closed_at = i.updated_at;
  for (const auto& name : i.labels) {
    Label* l = FindLabelByName(r, name);
    int64_t id = 0;
    if (l) {
      id = l->id;
    } else {
      Label added;
      added.name = name;
      id = AddLabel(r, std::move(added));
    }
    if (std::find(i.label_ids.begin(), i.label_ids.end(), id) == i.label_ids.end()) {
      i.label_ids.push_back(id);
    }
  }
  i.labels.clear();
  for (auto& c : i.comments) {
    if (c.id == 0) c.id = NewID();
    if (c.user.empty()) c.user = opts.user;
    EnsureUser(c.user);
    if (c.created_at == SystemTime{}) c.created_at = Tick();
    if (c.updated_at == SystemTime{}) c.updated_at = c.created_at;
  }
  for (auto& v : i.reviews) {
    if (v.id == 0) v.id = NewID();
    if (v.user.empty()) v.user = opts.user;
    EnsureUser(v.user);
    if (v.submitted_at == SystemTime{}) v.submitted_at = Tick();
    if (v.commit_id.empty()) v.commit_id = i.head_sha;
  }
  if (i.is_pull) {
    if (i.merged) {
      i.state = "closed";
      if (!i.merged_at) i.merged_at = i.updated_at;
      if (!i.closed_at) i.closed_at = i.merged_at;
      if (i.merged_by.empty()) i.merged_by = opts.user;
    }
    if (i.head_sha.empty()) i.head_sha = fmt::format("{:040x}", i.id);
    if (!i.head_ref.empty() && !i.head_deleted && !r.branches.count(i.head_ref)) {
      r.branches[i.head_ref] = i.head_sha;
    }
  }
  r.issues.push_back(std::move(i));
  return r.issues.back().number;
}

Issue ForgeSim::State::Snapshot(Repo& r, const Issue& i) {
  Issue s = i;
  s.labels.clear();
  for (int64_t id : i.label_ids) {
    if (Label* l = FindLabel(r, id)) s.labels.push_back(l->name);
  }
  return s;
}

std::string Call::Q(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return {};
}

bool Call::HasQ(std::string_view name) const {
  for (const auto& kv : query) {
    if (kv.first == name) return true;
  }
  return false;
}

// ---- public API -------------------------------------------------------------

ForgeSim::State::State() : hooks_out(std::make_unique<HookSender>()) {}
ForgeSim::State::~State() = default;

void ForgeSim::State::Notify(Repo& r, const std::string& event, std::string_view action,
                             int64_t number) {
  json::Object payload;
  if (number > 0) {
    payload["number"] = number;
    if (Issue* i = FindIssue(r, number)) {
      payload[i->is_pull ? "pull_request" : "issue"] =
          i->is_pull ? PullJSON(*this, r, *i) : IssueJSON(*this, r, *i);
    }
  }
  hooks_out->Queue(*this, r, event, action, std::move(payload));
}

ForgeSim::ForgeSim(Options opts) : state_(std::make_unique<State>()) {
  state_->opts = std::move(opts);
  User& me = state_->EnsureUser(state_->opts.user);
  me.is_admin = true;
  if (!state_->opts.token.empty()) state_->tokens[state_->opts.token] = state_->opts.user;
}

ForgeSim::~ForgeSim() { Stop(); }

Error ForgeSim::Start(std::string_view addr) {
  if (server_) return NewError("forge simulator: already started");
  auto server = std::make_unique<net::HttpServer>();
  // Every route has parameters, so all requests are answered before the exact-path
  // routing of the server.
  server->SetGuard([this](const net::Request& req, net::Response& resp) {
    Serve(req, resp);
    return false;
  });
  if (Error e = server->Listen(addr)) return e;
  {
    std::lock_guard lock(state_->mu);
    state_->root_url = "http://" + server->Addr() + "/";
    state_->stopping = false;
  }
  server_ = std::move(server);
  return {};
}

void ForgeSim::Stop() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    releaseStalls(*state_);
  }
  if (server_) {
    server_->Close();
    server_.reset();
  }
}

std::string ForgeSim::URL() const {
  std::lock_guard lock(state_->mu);
  std::string u = state_->root_url;
  u.pop_back();
  return u;
}

void ForgeSim::SetToken(std::string token, std::string login) {
  std::lock_guard lock(state_->mu);
  if (login.empty()) login = state_->opts.user;
  state_->EnsureUser(login);
  state_->tokens[std::move(token)] = std::move(login);
}

void ForgeSim::SetPageComments(bool on) {
  std::lock_guard lock(state_->mu);
  state_->opts.page_comments = on;
}

void ForgeSim::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mu);
  state_->opts.delay = delay;
}

void ForgeSim::SetVersion(std::string version) {
  std::lock_guard lock(state_->mu);
  state_->opts.version = std::move(version);
}

int64_t ForgeSim::AddUser(User u) {
  std::lock_guard lock(state_->mu);
  if (User* existing = state_->FindUser(u.login)) {
    int64_t id = existing->id;
    *existing = std::move(u);
    existing->id = id;
    return id;
  }
  if (u.id == 0) u.id = state_->NewID();
  state_->users.push_back(std::move(u));
  return state_->users.back().id;
}

int64_t ForgeSim::AddOrg(Org o) {
  std::lock_guard lock(state_->mu);
  if (o.id == 0) o.id = state_->NewID();
  for (const auto& m : o.members) state_->EnsureUser(m);
  state_->orgs.push_back(std::move(o));
  return state_->orgs.back().id;
}

int64_t ForgeSim::AddRepo(Repo r) {
  std::lock_guard lock(state_->mu);
  return state_->AddRepo(std::move(r));
}

int64_t ForgeSim::AddIssue(std::string_view owner, std::string_view repo, Issue issue) {
  std::lock_guard lock(state_->mu);
  Repo* r = state_->FindRepo(owner, repo);
  return r ? state_->AddIssue(*r, std::move(issue), false) : 0;
}

int64_t ForgeSim::AddPull(std::string_view owner, std::string_view repo, Issue pull) {
  std::lock_guard lock(state_->mu);
  Repo* r = state_->FindRepo(owner, repo);
  if (!r) return 0;
  int64_t n = state_->AddIssue(*r, std::move(pull), true);
  state_->Notify(*r, "pull_request", "opened", n);
  return n;
}

int64_t ForgeSim::AddLabel(std::string_view owner, std::string_view repo, Label label) {
  std::lock_guard lock(state_->mu);
  Repo* r = state_->FindRepo(owner, repo);
  return r ? state_->AddLabel(*r, std::move(label)) : 0;
}

int64_t ForgeSim::AddComment(std::string_view owner, std::string_view repo, int64_t number,
                             Comment c) {
  std::lock_guard lock(state_->mu);
  Repo* r = state_->FindRepo(owner, repo);
  Issue* i = r ? state_->FindIssue(*r, number) : nullptr;
  if (!i) return 0;
  if (c.id == 0) c.id = state_->NewID();
  if (c.user.empty()) c.user = state_->opts.user;
  state_->EnsureUser(c.user);
  if (c.created_at == SystemTime{}) c.created_at = state_->Tick();
  if (c.updated_at == SystemTime{}) c.updated_at = c.created_at;
  i->comments.push_back(std::move(c));
  int64_t id = i->comments.back().id;
  state_->Notify(*r, "issue_comment", "created", number);
  return id;
}

int64_t ForgeSim::AddReview(std::string_view owner, std::string_view repo, int64_t number,
                            Review v) {
  std::lock_guard lock(state_->mu);
  Repo* r = state_->FindRepo(owner, repo);
  Issue* i = r ? state_->FindIssue(*r, number) : nullptr;
  if (!i || !i->is_pull) return 0;
  if (v.id == 0) v.id = state_->NewID();
  if (v.user.empty()) v.user = state_->opts.user;
  state_->EnsureUser(v.user);
  if (v.submitted_at == SystemTime{}) v.submitted_at = state_->Tick();
  if (v.commit_id.empty()) v.commit_id = i->head_sha;
  i->reviews.push_back(std::move(v));
  int64_t id = i->reviews.back().id;
  state_->Notify(*r, "pull_request_review", "submitted", number);
  return id;
}

int64_t ForgeSim::AddStatus(std::string_view owner, std::string_view repo, Status s) {
  std::lock_guard lock(state_->mu);
  Repo* r = state_->FindRepo(owner, repo);
  if (!r) return 0;
  if (s.id == 0) s.id = state_->NewID();
  if (s.creator.empty()) s.creator = state_->opts.user;
  if (s.created_at == SystemTime{}) s.created_at = state_->Tick();
  r->statuses.push_back(std::move(s));
  state_->Notify(*r, "status", "", 0);
  return r->statuses.back().id;
}

void ForgeSim::SetMergeOutcome(std::string_view owner, std::string_view repo, int64_t number,
                               std::optional<MergeOutcome> outcome) {
  std::lock_guard lock(state_->mu);
  Repo* r = state_->FindRepo(owner, repo);
  Issue* i = r ? state_->FindIssue(*r, number) : nullptr;
  if (i) i->merge_outcome = std::move(outcome);
}

void ForgeSim::AddFault(Fault f) {
  std::lock_guard lock(state_->mu);
  state_->faults.push_back({std::move(f)});
}

void ForgeSim::ClearFaults() {
  std::lock_guard lock(state_->mu);
  state_->faults.clear();
  releaseStalls(*state_);
}

int ForgeSim::Stalled() const {
  std::lock_guard lock(state_->mu);
  return state_->stalled;
}

std::optional<Repo> ForgeSim::GetRepo(std::string_view owner, std::string_view repo) const {
  std::lock_guard lock(state_->mu);
  Repo* r = state_->FindRepo(owner, repo);
  if (!r) return std::nullopt;
  Repo copy = *r;
  for (auto& i : copy.issues) i = state_->Snapshot(*r, i);
  return copy;
}

std::optional<Issue> ForgeSim::GetIssue(std::string_view owner, std::string_view repo,
                                        int64_t number) const {
  std::lock_guard lock(state_->mu);
  Repo* r = state_->FindRepo(owner, repo);
  Issue* i = r ? state_->FindIssue(*r, number) : nullptr;
  if (!i) return std::nullopt;
  return state_->Snapshot(*r, *i);
}

std::optional<Org> ForgeSim::GetOrg(std::string_view name) const {
  std::lock_guard lock(state_->mu);
  Org* o = state_->FindOrg(name);
  if (!o) return std::nullopt;
  return *o;
}

std::vector<LoggedRequest> ForgeSim::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->log;
}

std::vector<Delivery> ForgeSim::Deliveries() const { return state_->hooks_out->Sent(); }

void ForgeSim::WaitDeliveries() const { state_->hooks_out->Drain(); }

void ForgeSim::ClearRequests() {
  std::lock_guard lock(state_->mu);
  state_->log.clear();
}

// ---- serving ----------------------------------------------------------------

void ForgeSim::Serve(const net::Request& req, net::Response& resp) {
  State& st = *state_;
  std::string target = req.target;
  size_t q = target.find('?');
  std::string raw_path = target.substr(0, q);
  std::string raw_query = q == std::string::npos ? std::string() : target.substr(q + 1);
  if (size_t h = raw_query.find('#'); h != std::string::npos) raw_query.erase(h);

  LoggedRequest entry;
  entry.received = std::chrono::steady_clock::now();
  entry.method = req.method;
  entry.raw_path = raw_path;
  entry.query = raw_query;
  entry.headers = req.headers;
  auto body = req.Body(32 << 20);
  entry.body = body ? *body : std::string();

  Call c(req, resp, st);
  c.method = req.method;
  c.raw_path = raw_path;
  c.body = entry.body;
  for (const std::string& kv : Split(raw_query, "&")) {
    if (kv.empty()) continue;
    size_t eq = kv.find('=');
    std::string k, v;
    net::Unescape(kv.substr(0, eq), true, k);
    if (eq != std::string::npos) net::Unescape(kv.substr(eq + 1), true, v);
    c.query.emplace_back(std::move(k), std::move(v));
  }

  std::vector<std::string> segs;
  bool bad_escape = false;
  std::string resolved = removeDotSegments(raw_path);
  // The forge's router matches no route with an empty segment ("//api/v1/...").
  bool empty_segment = resolved.find("//") != std::string::npos;
  for (const std::string& s : Split(resolved, "/")) {
    if (s.empty()) continue;
    std::string d;
    if (!net::Unescape(s, false, d)) bad_escape = true;
    segs.push_back(std::move(d));
  }
  entry.segments = segs;
  entry.path = "/" + JoinStrings(segs, "/");

  // The round trip is spent outside the lock, so requests in flight overlap.
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(st.mu);
    delay = st.opts.delay;
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);

  // The body is read before the lock is taken: a slow sender holds up no one else.
  std::unique_lock lock(st.mu);
  net::Headers extra_headers;
  auto finish = [&] {
    for (const auto& [k, v] : extra_headers.All()) resp.headers.Set(k, v);
    entry.status = resp.status;
    entry.answered = std::chrono::steady_clock::now();
    st.log.push_back(std::move(entry));
  };

  for (auto it = st.faults.begin(); it != st.faults.end(); ++it) {
    const Fault& f = it->fault;
    if (!(f.method.empty() || f.method == req.method) ||
        !(f.path.empty() || f.path == entry.path) ||
        !(f.query.empty() || raw_query.find(f.query) != std::string::npos)) {
      continue;
    }
    if (++it->matched % std::max(f.every, 1) != 0) continue;
    Fault act = f;
    if (act.times > 0 && --it->fault.times == 0) st.faults.erase(it);
    switch (act.kind) {
      case FaultKind::kAnswer:
        extra_headers = act.headers;
        resp.status = act.status;
        resp.body = act.body;
        if (!act.content_type.empty()) resp.headers.Set("Content-Type", act.content_type);
        finish();
        return;
      case FaultKind::kHeaders:
        extra_headers = act.headers;
        break;
      case FaultKind::kStall: {
        st.log.push_back(std::move(entry));
        ++st.stalled;
        int64_t gen = st.stall_release;
        st.stall_cv.wait(lock, [&] { return st.stopping || st.stall_release != gen; });
        --st.stalled;
        throw Dropped();
      }
      case FaultKind::kReset:
        st.log.push_back(std::move(entry));
        throw Dropped();
    }
    break;
  }

  if (empty_segment) {
    net::PlainError(resp, "404 page not found", 404);
    finish();
    return;
  }
  if (bad_escape) {
    net::PlainError(resp, "400 Bad Request", 400);
    finish();
    return;
  }

  // /api/forgejo/v1/version answers like /api/v1/version.
  if (segs.size() == 4 && segs[0] == "api" && segs[1] == "forgejo" && segs[2] == "v1" &&
      segs[3] == "version") {
    segs = {"api", "v1", "version"};
  }
  if (segs.size() < 2 || segs[0] != "api" || segs[1] != "v1") {
    net::PlainError(resp, "404 page not found", 404);
    finish();
    return;
  }
  c.seg.assign(segs.begin() + 2, segs.end());

  // Authentication runs on every API route, /version included.
  std::string auth = req.headers.Get("Authorization");
  if (!auth.empty()) {
    std::vector<std::string> f;
    for (const std::string& w : Split(auth, " ")) {
      if (!w.empty()) f.push_back(w);
    }
    std::string token;
    if (f.size() == 2 && (f[0] == "token" || ToLower(f[0]) == "bearer")) {
      token = f[1];
    } else if (f.size() == 2 && ToLower(f[0]) == "basic") {
      std::string up = Base64Decode(f[1]).value_or("");
      size_t colon = up.find(':');
      std::string user = up.substr(0, colon);
      std::string pass = colon == std::string::npos ? "" : up.substr(colon + 1);
      if (st.tokens.count(user) && (pass.empty() || pass == "x-oauth-basic")) {
        token = user;
      } else if (auto t = st.tokens.find(pass);
                 t != st.tokens.end() && EqualFold(t->second, user)) {
        token = pass;
      } else {
        token = "\x01invalid";
      }
    }
    if (!token.empty()) {
      auto t = st.tokens.find(token);
      if (t == st.tokens.end()) {
        APIError(c, 401, "user does not exist [uid: 0, name: ]");
        finish();
        return;
      }
      c.me = st.FindUser(t->second);
    }
  }

  // Request bodies are decoded by Content-Type: JSON for "json", form decoding
  // (which yields nothing here) for other types, and POST or PUT without one is
  // refused.
  if (c.method == "POST" || c.method == "PUT" || c.method == "PATCH") {
    std::string ct = ToLower(req.headers.Get("Content-Type"));
    if (ct.find("json") != std::string::npos) {
      if (!TrimSpace(c.body).empty()) {
        auto v = json::Parse(c.body);
        if (!v || !v->is_object()) {
          APIError(c, 422, "[]: invalid JSON body");
          finish();
          return;
        }
        c.in = v->as_object();
      }
    } else if (ct.empty() && c.method != "PATCH" && !c.body.empty()) {
      APIError(c, 422, "Empty Content-Type");
      finish();
      return;
    }
  }

  Route(c);
  if (std::string event = EventOf(c.method, c.seg, resp.status); !event.empty()) {
    int64_t number = 0;
    if (c.seg.size() >= 5 && (c.seg[3] == "issues" || c.seg[3] == "pulls")) {
      long long n = 0;
      if (ParseInt64(c.seg[4], n)) number = n;
    }
    if (Repo* r = st.FindRepo(c.seg[1], c.seg[2])) {
      st.Notify(*r, event, c.method == "POST" && c.seg.size() == 4 ? "opened" : "edited", number);
    }
  }
  finish();
}

}  // namespace tamo::forgesim
