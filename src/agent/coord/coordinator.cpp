#include "agent/coord/coordinator.h"

#include <unistd.h>

#include <algorithm>
#include <map>

#include "agent/coord/rendezvous.h"
#include "log/log.h"

namespace tamo::coord {
namespace {

std::string defaultMemberID() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return std::string(host[0] ? host : "localhost") + ":" + std::to_string(getpid());
}

std::string withSlash(std::string prefix) {
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  return prefix;
}

}  // namespace

Coordinator::Coordinator(CoordinatorOptions opts, std::vector<std::string> repos)
    : opts_([&] {
        opts.prefix = withSlash(std::move(opts.prefix));
        if (opts.lease_ttl < std::chrono::seconds(1)) opts.lease_ttl = std::chrono::seconds(1);
        // A request may take no longer than the fencing window.
        opts.etcd.request_timeout = std::min(opts.etcd.request_timeout, opts.lease_ttl / 3);
        return std::move(opts);
      }()),
      repos_(std::move(repos)),
      id_(opts_.member_id.empty() ? defaultMemberID() : opts_.member_id),
      etcd_(opts_.etcd) {}

Result<std::unique_ptr<Coordinator>> Coordinator::Start(CoordinatorOptions opts,
                                                        std::vector<std::string> repos) {
  std::unique_ptr<Coordinator> c(new Coordinator(std::move(opts), std::move(repos)));
  {
    std::lock_guard lock(c->tick_mu_);
    if (!c->ensureLease()) {
      return Fail(NewError("coordination: cannot reach etcd at " +
                           (c->opts_.etcd.endpoints.empty() ? std::string("(no endpoints)")
                                                            : c->opts_.etcd.endpoints.front())));
    }
  }
  c->Tick();
  c->thread_ = std::thread([p = c.get()] { p->loop(); });
  return c;
}

Coordinator::~Coordinator() {
  {
    std::lock_guard lock(stop_mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::set<std::string> held;
  int64_t lease = 0;
  {
    std::lock_guard lock(mu_);
    held.swap(held_);
    lease = lease_;
  }
  for (const std::string& r : held) (void)etcd_.DeleteIfValue(repoKey(r), id_);
  if (lease != 0) (void)etcd_.Revoke(lease);
}

std::string Coordinator::repoKey(std::string_view repo) const {
  return opts_.prefix + "repos/" + std::string(repo);
}

bool Coordinator::MayAct() const {
  const auto confirmed = Clock::time_point(Clock::duration(confirmed_.load()));
  const bool ok =
      confirmed.time_since_epoch().count() != 0 && Clock::now() - confirmed <= opts_.lease_ttl / 3;
  std::lock_guard lock(mu_);
  if (!ok && !fenced_logged_) {
    fenced_logged_ = true;
    log::Warn("coordination: lease not confirmed within a third of its TTL; not acting", "member",
              id_);
  } else if (ok && fenced_logged_) {
    fenced_logged_ = false;
    log::Info("coordination: lease confirmed; acting again", "member", id_);
  }
  return ok;
}

bool Coordinator::Holds(std::string_view repo) const {
  std::lock_guard lock(mu_);
  return held_.count(std::string(repo)) > 0;
}

std::vector<std::string> Coordinator::Held() const {
  std::lock_guard lock(mu_);
  return {held_.begin(), held_.end()};
}

json::Object Coordinator::Status() const {
  json::Object o;
  o["member"] = id_;
  json::Array repos;
  for (const std::string& r : Held()) repos.emplace_back(r);
  o["repos"] = std::move(repos);
  o["state"] = MayAct() ? "active" : "fenced";
  return o;
}

void Coordinator::SetBusy(std::function<bool()> busy) {
  std::lock_guard lock(mu_);
  busy_ = std::move(busy);
}

void Coordinator::SetOnTake(std::function<void(const std::string&)> on_take) {
  std::lock_guard lock(mu_);
  on_take_ = std::move(on_take);
}

void Coordinator::ReleasePending() {
  std::set<std::string> release;
  {
    std::lock_guard lock(mu_);
    release.swap(to_release_);
  }
  for (const std::string& r : release) {
    auto done = etcd_.DeleteIfValue(repoKey(r), id_);
    std::lock_guard lock(mu_);
    if (done) {
      held_.erase(r);
      log::Info("coordination: released repository", "repo", r, "member", id_);
    } else {
      to_release_.insert(r);  // tried again next time
    }
  }
}

bool Coordinator::ensureLease() {
  int64_t lease;
  {
    std::lock_guard lock(mu_);
    lease = lease_;
  }
  if (lease != 0) {
    auto ttl = etcd_.KeepAlive(lease);
    if (!ttl) return false;  // unconfirmed: fencing takes over
    if (*ttl > 0) {
      confirmed_ = Clock::now().time_since_epoch().count();
      return true;
    }
    // The lease expired (a long partition): everything bound to it is gone.
    log::Warn("coordination: lease expired; registering again", "member", id_);
    std::lock_guard lock(mu_);
    lease_ = 0;
    held_.clear();
    to_release_.clear();
  }
  const auto ttl_s = std::chrono::ceil<std::chrono::seconds>(opts_.lease_ttl);
  const auto asked = Clock::now();
  auto granted = etcd_.Grant(ttl_s);
  if (!granted) return false;
  json::Object info;
  info["id"] = id_;
  info["pid"] = static_cast<int64_t>(getpid());
  if (Error e = etcd_.Put(opts_.prefix + "members/" + id_, json::Write(info), *granted)) {
    (void)etcd_.Revoke(*granted);
    return false;
  }
  std::lock_guard lock(mu_);
  lease_ = *granted;
  confirmed_ = asked.time_since_epoch().count();
  return true;
}

void Coordinator::Tick() {
  std::lock_guard round(tick_mu_);
  if (!ensureLease()) return;
  int64_t lease;
  {
    std::lock_guard lock(mu_);
    lease = lease_;
  }

  auto member_keys = etcd_.List(opts_.prefix + "members/");
  auto repo_keys = etcd_.List(opts_.prefix + "repos/");
  if (!member_keys || !repo_keys) return;
  std::vector<std::string> members;
  const size_t member_prefix = opts_.prefix.size() + std::string_view("members/").size();
  for (const KeyValue& kv : *member_keys) members.push_back(kv.key.substr(member_prefix));
  // Our own key is bound to our lease; if it went missing, put it back.
  if (std::find(members.begin(), members.end(), id_) == members.end()) {
    json::Object info;
    info["id"] = id_;
    info["pid"] = static_cast<int64_t>(getpid());
    if (etcd_.Put(opts_.prefix + "members/" + id_, json::Write(info), lease)) return;
    members.push_back(id_);
  }
  std::map<std::string, KeyValue> owners;
  const size_t repo_prefix = opts_.prefix.size() + std::string_view("repos/").size();
  for (KeyValue& kv : *repo_keys) owners[kv.key.substr(repo_prefix)] = std::move(kv);

  std::set<std::string> held, release, taken;
  for (const std::string& repo : repos_) {
    const std::string owner = RendezvousOwner(repo, members);
    auto it = owners.find(repo);
    const bool mine = it != owners.end() && it->second.value == id_ && it->second.lease == lease;
    if (mine) {
      held.insert(repo);
      if (owner != id_) release.insert(repo);
    } else if (owner == id_ && it == owners.end()) {
      auto put = etcd_.PutIfAbsent(repoKey(repo), id_, lease);
      if (put && *put) {
        held.insert(repo);
        taken.insert(repo);
        log::Info("coordination: took repository", "repo", repo, "member", id_);
      }
    }
  }
  std::function<bool()> busy;
  std::function<void(const std::string&)> on_take;
  {
    std::lock_guard lock(mu_);
    held_ = std::move(held);
    to_release_ = std::move(release);
    busy = busy_;
    on_take = on_take_;
  }
  if (busy && !busy()) ReleasePending();
  if (on_take) {
    for (const std::string& r : taken) on_take(r);
  }
}

void Coordinator::loop() {
  const auto period =
      std::max<std::chrono::milliseconds>(opts_.lease_ttl / 6, std::chrono::milliseconds(100));
  std::unique_lock lock(stop_mu_);
  while (!stop_cv_.wait_for(lock, period, [&] { return stop_; })) {
    lock.unlock();
    Tick();
    lock.lock();
  }
}

}  // namespace tamo::coord
