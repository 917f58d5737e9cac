#pragma once

// Webhook deliveries as Forgejo sends them: when a repository's state changes,
// every active hook of it whose events cover the change gets a POST of a JSON
// payload, signed with the hook's secret. Deliveries go out in order from one
// background thread, so a slow receiver never holds up the forge's answers.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "net/http_client.h"
#include "support/forge_sim/forge_sim.h"

namespace tamo::forgesim {

class HookSender {
 public:
  HookSender();
  // Sends what is queued, then stops.
  ~HookSender();

  // Queues one delivery per hook of `r` that `event` fires; `payload` is the
  // JSON body without "repository", which is added here. The state's lock is
  // held by the caller.
  void Queue(ForgeSim::State& st, const Repo& r, const std::string& event, std::string_view action,
             json::Object payload);
  std::vector<Delivery> Sent() const;
  // Waits until nothing is queued or being sent.
  void Drain();

 private:
  void run();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Delivery> queue_;
  std::vector<Delivery> sent_;
  bool busy_ = false;
  bool stop_ = false;
  net::HttpClient client_;
  std::thread thread_;
};

// The event a successful API call changed, or "" when it changed nothing a hook
// reports ("issues", "issue_comment", "pull_request", "status", ...).
std::string EventOf(const std::string& method, const std::vector<std::string>& seg, int status);

}  // namespace tamo::forgesim
