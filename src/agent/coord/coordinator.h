#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/coord/etcd_client.h"
#include "base/json.h"
#include "base/result.h"

namespace tamo::coord {

struct CoordinatorOptions {
  EtcdOptions etcd;
  std::string prefix = "/tamo/";
  std::chrono::milliseconds lease_ttl{15000};
  std::string member_id;  // "<host name>:<pid>" when empty
};

// One daemon's place among several on one forge. It holds a lease on etcd and
// keeps it alive, registers itself under <prefix>members/<id> bound to the
// lease, and holds the repositories that rendezvous hashing over the live
// members gives it as <prefix>repos/<owner>/<repo> (created only while absent,
// bound to the lease, so that a daemon that dies loses them when its lease
// expires). When members come or go, repositories move: the old owner lets go
// of one only while no cycle runs, and the new owner takes it once it is free.
//
// Fencing: the daemon may act only while its lease was confirmed alive within
// the last third of the TTL, which ends well before the lease can expire and
// its repositories pass to others.
class Coordinator {
 public:
  // Grants the lease, registers the member and takes its first repositories;
  // fails when etcd cannot be reached. `repos` are the polled "owner/name"s.
  static Result<std::unique_ptr<Coordinator>> Start(CoordinatorOptions opts,
                                                    std::vector<std::string> repos);
  // Stops keeping the lease, lets go of the repositories and revokes the lease
  // (so that others take over at once).
  ~Coordinator();

  // Whether the daemon may act now. The first refusal after a time of acting,
  // and the return to acting, are logged once each.
  bool MayAct() const;
  bool Holds(std::string_view repo) const;
  std::vector<std::string> Held() const;
  const std::string& MemberID() const { return id_; }
  // {"member": id, "repos": [...held], "state": "active" | "fenced"}.
  json::Object Status() const;

  // Tells whether a poll cycle is running; repositories are let go only while
  // it says no (without it, only through ReleasePending).
  void SetBusy(std::function<bool()> busy);
  // Lets go of the repositories that now belong to another member (call it
  // between cycles).
  void ReleasePending();
  // Told of each repository taken after start-up (e.g. to poll it at once);
  // called from the keeper's thread.
  void SetOnTake(std::function<void(const std::string& repo)> on_take);

  // One round of the keeper (lease, members, repositories), also run every
  // sixth of the TTL by the keeper's thread.
  void Tick();

 private:
  Coordinator(CoordinatorOptions opts, std::vector<std::string> repos);
  void loop();
  bool ensureLease();
  std::string repoKey(std::string_view repo) const;

  using Clock = std::chrono::steady_clock;
  const CoordinatorOptions opts_;
  const std::vector<std::string> repos_;
  const std::string id_;
  EtcdClient etcd_;

  mutable std::mutex mu_;  // guards what follows
  int64_t lease_ = 0;
  std::set<std::string> held_;
  std::set<std::string> to_release_;
  std::function<bool()> busy_;
  std::function<void(const std::string&)> on_take_;
  mutable bool fenced_logged_ = false;

  std::mutex tick_mu_;                    // one round at a time
  std::atomic<Clock::rep> confirmed_{0};  // when the lease was last confirmed alive
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tamo::coord
