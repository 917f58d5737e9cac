#pragma once

#include <memory>
#include <string>

#include "agent/jobrunner/types.h"
#include "scm/forge/client.h"

namespace tamo::jobrunner::handlers {

// Squash-merges an open, non-draft, mergeable pull request whose checks pass
// and whose threads are all resolved.
class EnableAutoMergeHandler : public JobHandler {
 public:
  // `forge` must outlive the handler.
  explicit EnableAutoMergeHandler(const forge::Client& forge) : forge_(&forge) {}
  Result<ActionResult> Execute(const Context& ctx, const PipelineSignal& signal) override;
  bool Match(const PipelineSignal& signal) const override;
  std::string Name() const override { return "enable_auto_merge"; }

 private:
  const forge::Client* forge_;
};

inline std::unique_ptr<EnableAutoMergeHandler> NewEnableAutoMergeHandler(
    const forge::Client& forge) {
  return std::make_unique<EnableAutoMergeHandler>(forge);
}

}  // namespace tamo::jobrunner::handlers
