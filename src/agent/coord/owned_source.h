#pragma once

#include <memory>

#include "agent/coord/coordinator.h"
#include "agent/jobrunner/types.h"

namespace tamo::coord {

// A job source restricted to the repositories this daemon holds, acting only
// while it may: a fenced daemon polls nothing and reports nothing. Polling a
// cycle also lets go of the repositories that moved to another member.
class OwnedSource : public jobrunner::JobSource {
 public:
  OwnedSource(jobrunner::JobSource& inner, Coordinator& coord) : inner_(inner), coord_(coord) {}

  std::string Name() const override { return inner_.Name(); }
  Result<std::vector<jobrunner::PipelineSignal>> Poll(const Context& ctx) override;
  tamo::Error Report(const Context& ctx, const jobrunner::ActionResult* result) override;
  bool Polls(std::string_view repo) const override;
  Result<std::vector<jobrunner::PipelineSignal>> PollRepo(const Context& ctx,
                                                          std::string_view repo) override;

 private:
  jobrunner::JobSource& inner_;
  Coordinator& coord_;
};

// A handler that performs nothing while the daemon may not act.
class FencedHandler : public jobrunner::JobHandler {
 public:
  FencedHandler(jobrunner::JobHandler& inner, Coordinator& coord) : inner_(inner), coord_(coord) {}

  Result<jobrunner::ActionResult> Execute(const Context& ctx,
                                          const jobrunner::PipelineSignal& signal) override;
  bool Match(const jobrunner::PipelineSignal& signal) const override {
    return inner_.Match(signal);
  }
  std::string Name() const override { return inner_.Name(); }

 private:
  jobrunner::JobHandler& inner_;
  Coordinator& coord_;
};

}  // namespace tamo::coord
