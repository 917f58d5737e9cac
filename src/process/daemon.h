#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "process/health_server.h"
#include "process/pid_file.h"
#include "process/registry.h"

namespace tamo::process {

struct DaemonOptions {
  std::string pid_file;  // empty: no PID file
  // Bound on the health server's graceful shutdown; zero means 30 s.
  std::chrono::nanoseconds shutdown_timeout{0};
  std::string health_addr;  // "host:port"; empty: no health server
  std::vector<HealthCheck> health_checks;
  // Run before routing on every health request; may be empty.
  net::Guard health_guard;
  std::shared_ptr<Registry> registry;  // may be absent
  // Registered at Start with its pid, health address and start time filled in.
  DaemonEntry registry_entry;
};

// Runs the PID file, health server and registry entry of a long-running
// process, started and stopped in a fixed order. Start and Stop are serialised.
class Daemon {
 public:
  explicit Daemon(DaemonOptions opts);

  // PID file, then health server (releasing the PID file if that fails), then
  // the registry entry. Fails with "daemon already running" when running.
  Error Start();
  // Readiness off and graceful shutdown, PID file removed, entry removed; the
  // failures joined. Nothing to do (and no error) when not running.
  Error Stop();
  void SetReady(bool ready);

  // The health server, or null when none is configured.
  HealthServer* Health() const { return health_.get(); }

 private:
  DaemonOptions opts_;
  std::unique_ptr<PIDFile> pid_;
  std::unique_ptr<HealthServer> health_;
  bool running_ = false;
  std::mutex mu_;
};

std::unique_ptr<Daemon> NewDaemon(DaemonOptions opts);

}  // namespace tamo::process
