#include "process/daemon.h"

#include <unistd.h>

#include "base/context.h"

namespace tamo::process {

Daemon::Daemon(DaemonOptions opts) : opts_(std::move(opts)) {
  if (opts_.shutdown_timeout.count() == 0) opts_.shutdown_timeout = std::chrono::seconds(30);
  if (!opts_.pid_file.empty()) pid_ = std::make_unique<PIDFile>(opts_.pid_file);
  if (!opts_.health_addr.empty()) {
    health_ = std::make_unique<HealthServer>(opts_.health_addr);
    if (opts_.health_guard) health_->SetGuard(opts_.health_guard);
    for (const auto& check : opts_.health_checks) health_->AddCheck(check);
  }
}

std::unique_ptr<Daemon> NewDaemon(DaemonOptions opts) {
  return std::make_unique<Daemon>(std::move(opts));
}

Error Daemon::Start() {
  std::lock_guard lock(mu_);
  if (running_) return NewError("daemon already running");
  if (pid_) {
    if (Error e = pid_->Acquire()) return e;
  }
  if (health_) {
    if (Error e = health_->Start()) {
      if (pid_) static_cast<void>(pid_->Release());
      return e;
    }
  }
  running_ = true;
  if (opts_.registry) {
    DaemonEntry entry = opts_.registry_entry;
    entry.pid = static_cast<int>(::getpid());
    if (health_) entry.health = health_->Addr();
    if (Error e = opts_.registry->Register(entry)) return Wrap("registry: ", e);
  }
  return {};
}

Error Daemon::Stop() {
  std::lock_guard lock(mu_);
  if (!running_) return {};
  auto [ctx, cancel] = Context::Background().WithTimeout(
      std::chrono::duration_cast<Context::Clock::duration>(opts_.shutdown_timeout));
  std::vector<Error> errs;
  if (health_) {
    if (Error e = health_->Stop(ctx)) errs.push_back(Wrap("health server: ", e));
  }
  if (pid_) {
    if (Error e = pid_->Release(); e && !Is(e, ErrNotExist())) {
      errs.push_back(Wrap("pid file: ", e));
    }
  }
  if (opts_.registry) {
    static_cast<void>(
        opts_.registry->Unregister(opts_.registry_entry.code, opts_.registry_entry.daemon));
  }
  running_ = false;
  cancel();
  return Join(std::move(errs));
}

void Daemon::SetReady(bool ready) {
  if (health_) health_->SetReady(ready);
}

}  // namespace tamo::process
