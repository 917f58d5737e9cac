#include "support/forge_sim/webhooks.h"

#include <chrono>

#include "crypto/hmac.h"
#include "support/forge_sim/state.h"

namespace tamo::forgesim {
namespace {

// Whether a hook subscribed to `events` fires for `event`. As on Forgejo, the
// "issues" and "pull_request" subscriptions cover their sub-events.
bool fires(const std::vector<std::string>& events, const std::string& event) {
  for (const std::string& e : events) {
    if (e == event) return true;
    if (e == "pull_request" && event.rfind("pull_request", 0) == 0) return true;
    if (e == "issues" && event.rfind("issue_", 0) == 0 && event != "issue_comment") return true;
  }
  return false;
}

}  // namespace

HookSender::HookSender() : client_(net::ClientOptions{std::chrono::seconds(5)}) {
  thread_ = std::thread([this] { run(); });
}

HookSender::~HookSender() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void HookSender::Queue(ForgeSim::State& st, const Repo& r, const std::string& event,
                       std::string_view action, json::Object payload) {
  if (event.empty()) return;
  if (!action.empty()) payload["action"] = std::string(action);
  payload["repository"] = RepoJSON(st, r);
  payload["sender"] = OwnerJSON(st, st.opts.user);
  const std::string body = json::Write(payload);
  std::lock_guard lock(mu_);
  for (const Hook& h : r.hooks) {
    if (!h.active || !fires(h.events, event)) continue;
    Delivery d;
    auto url = h.config.find("url");
    if (url == h.config.end()) continue;
    d.url = url->second;
    d.event = event;
    d.body = body;
    d.hook_id = h.id;
    auto secret = h.config.find("secret");
    if (secret != h.config.end() && !secret->second.empty()) {
      d.signature = crypto::HmacSha256Hex(secret->second, body);
    }
    queue_.push_back(std::move(d));
  }
  cv_.notify_all();
}

std::vector<Delivery> HookSender::Sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

void HookSender::Drain() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return queue_.empty() && !busy_; });
}

void HookSender::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Delivery d = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();

    net::ClientRequest req;
    req.method = "POST";
    req.url = d.url;
    req.body = d.body;
    req.headers.Set("Content-Type", "application/json");
    // The event header names the family ("issues" for a label change), the
    // type header the change itself, as Forgejo sends them.
    const std::string family = d.event.rfind("issue_", 0) == 0 && d.event != "issue_comment"
                                   ? std::string("issues")
                                   : d.event;
    req.headers.Set("X-Forgejo-Event", family);
    req.headers.Set("X-Gitea-Event", family);
    req.headers.Set("X-Forgejo-Event-Type", d.event);
    req.headers.Set("X-Forgejo-Delivery", std::to_string(d.hook_id) + "-" + d.event);
    if (!d.signature.empty()) {
      req.headers.Set("X-Forgejo-Signature", d.signature);
      req.headers.Set("X-Gitea-Signature", d.signature);
    }
    auto resp = client_.Do(Context::Background(), req);
    if (resp) {
      d.status = resp->status;
    } else {
      d.error = resp.error().Text();
    }

    lock.lock();
    sent_.push_back(std::move(d));
    busy_ = false;
    cv_.notify_all();
  }
}

std::string EventOf(const std::string& method, const std::vector<std::string>& seg, int status) {
  if (status < 200 || status > 299) return "";
  if (method != "POST" && method != "PATCH" && method != "PUT" && method != "DELETE") return "";
  // repos/{owner}/{repo}/{what}/...
  if (seg.size() < 4 || seg[0] != "repos") return "";
  const std::string& what = seg[3];
  if (what == "statuses") return "status";
  if (what == "pulls") {
    if (seg.size() >= 6 && seg[5] == "reviews") return "pull_request_review";
    return "pull_request";
  }
  if (what == "issues") {
    if (seg.size() == 6 && seg[5] == "comments") return "issue_comment";
    if (seg.size() >= 6 && seg[5] == "labels") return "issue_label";
    return "issues";
  }
  return "";
}

}  // namespace tamo::forgesim
