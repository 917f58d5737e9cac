#pragma once

#include <chrono>
#include <string>

#include "agent/jobrunner/types.h"

namespace tamo::jobrunner::handlers {

// Measures one execution and builds its result with the fields every pipeline
// handler sets (the poller fills epic, child and cycle).
class Execution {
 public:
  Execution() : start_(std::chrono::steady_clock::now()) {}

  ActionResult Finish(const std::string& action, const PipelineSignal& signal, bool success,
                      std::string error = {}) const {
    ActionResult r;
    r.Action = action;
    r.RepoOwner = signal.RepoOwner;
    r.RepoName = signal.RepoName;
    r.PRNumber = signal.PRNumber;
    r.Success = success;
    r.Error = std::move(error);
    r.Timestamp = std::chrono::system_clock::now();
    r.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - start_);
    return r;
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace tamo::jobrunner::handlers
