#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

#include "net/http_server.h"

namespace tamo::process {

// A liveness check: success means healthy.
using HealthCheck = std::function<Error()>;

// Serves "/health" (200 "ok\n" when every check passes, else 503 "unhealthy:
// <first failure>\n") and "/ready" (200 "ready\n" or 503 "not ready\n"), for
// any method. Ready from construction. Checks run outside the lock, so a slow
// check never blocks SetReady or AddCheck. All methods are thread-safe.
class HealthServer {
 public:
  explicit HealthServer(std::string addr);
  ~HealthServer();
  HealthServer(const HealthServer&) = delete;
  HealthServer& operator=(const HealthServer&) = delete;

  void AddCheck(HealthCheck check);
  // A check run before routing on every request (e.g. refusing foreign Host
  // headers); applies from the next Start.
  void SetGuard(net::Guard guard);
  void SetReady(bool ready);
  // Binds the address and serves in the background; a bind failure reads
  // "failed to listen on <addr>: <cause>".
  Error Start();
  // Turns readiness off, then shuts down gracefully within ctx's deadline.
  Error Stop(const Context& ctx);
  // The bound address once started (the chosen port for port 0), else the
  // configured one.
  std::string Addr() const;

 private:
  // Shared with the route handlers, which may outlive a Close on worker threads.
  struct State {
    std::mutex mu;
    bool ready = true;
    std::vector<HealthCheck> checks;
  };

  std::string addr_;
  std::shared_ptr<State> state_;
  mutable std::mutex mu_;  // guards server_ and bound_
  std::shared_ptr<net::HttpServer> server_;
  std::string bound_;
  net::Guard guard_;  // guarded by mu_
};

}  // namespace tamo::process
