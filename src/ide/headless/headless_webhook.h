#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/jobrunner/poller.h"
#include "base/context.h"
#include "config/config.h"
#include "scm/forge/client.h"

namespace tamo::ide {

// The webhook side of headless mode, configured by `webhook.listen` (the
// receiver's address), `webhook.secret` (required with it) and `webhook.url`
// (where the forge should deliver; when set, every polled repository gets
// exactly one hook of that URL). A delivery for a polled repository runs a cycle
// of that repository alone, 2 s after the first delivery of a burst; the timed
// cycles go on as before. Destroying it stops the receiver and waits for a
// cycle in progress.
class HeadlessWebhooks {
 public:
  // Null when `webhook.listen` is unset, or when the receiver cannot start
  // (said in the log, and the daemon carries on polling).
  static std::unique_ptr<HeadlessWebhooks> Start(const config::Config* store,
                                                 std::shared_ptr<jobrunner::Poller> poller,
                                                 const jobrunner::JobSource& source,
                                                 const Context& shutdown);
  // Registers the hook on each of `repos` when `webhook.url` is set; errors are
  // logged per repository.
  void RegisterHooks(const forge::Client& forge, const std::vector<std::string>& repos) const;
  ~HeadlessWebhooks();

  struct Impl;

 private:
  explicit HeadlessWebhooks(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tamo::ide
