#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/coord/coordinator.h"
#include "agent/coord/owned_source.h"
#include "agent/jobrunner/poller.h"
#include "agent/jobrunner/webhook/debouncer.h"
#include "base/context.h"
#include "base/result.h"
#include "config/config.h"
#include "process/health_server.h"

namespace tamo::ide {

// Several daemons on one forge: with `coordination.etcd.endpoints` set (a list
// of etcd client URLs; `coordination.etcd.user` and `.password` when the
// cluster authenticates), this daemon joins the others under
// `coordination.etcd.prefix` (default "/tamo/") with a lease of
// `coordination.lease_ttl` (default 15s), polls only the repositories it holds
// and acts only while its lease is confirmed.
class HeadlessCoordination {
 public:
  // Null when coordination is not configured; an error when it is but etcd
  // cannot be reached.
  static Result<std::unique_ptr<HeadlessCoordination>> Start(
      const config::Config* store, const std::vector<std::string>& repos,
      jobrunner::JobSource& source, const std::vector<jobrunner::JobHandler*>& handlers);
  ~HeadlessCoordination();

  // The source and handlers the poller is to use in place of the given ones.
  jobrunner::JobSource* Source() { return source_.get(); }
  std::vector<jobrunner::JobHandler*> Handlers() const;

  // Lets go of repositories only between the poller's cycles, and polls a
  // repository as soon as it is taken over.
  void Attach(std::shared_ptr<jobrunner::Poller> poller, const Context& shutdown);
  // Fails while the daemon may not act ("/health" on the daemon's port).
  process::HealthCheck Check() const;
  // The member id and the repositories held (for job_status).
  json::Object Status() const { return coord_->Status(); }

 private:
  HeadlessCoordination() = default;

  std::unique_ptr<coord::Coordinator> coord_;
  std::unique_ptr<coord::OwnedSource> source_;
  std::vector<std::unique_ptr<coord::FencedHandler>> handlers_;
  std::unique_ptr<jobrunner::webhook::Debouncer> takeover_;
};

}  // namespace tamo::ide
