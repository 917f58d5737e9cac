#pragma once

#include <memory>
#include <string>

#include "agent/jobrunner/types.h"
#include "scm/forge/client.h"

namespace tamo::jobrunner::handlers {

// Once a child's pull request is merged, closes the child issue and then ticks
// the child in the epic's checklist.
class TickParentHandler : public JobHandler {
 public:
  // `forge` must outlive the handler.
  explicit TickParentHandler(const forge::Client& forge) : forge_(&forge) {}
  Result<ActionResult> Execute(const Context& ctx, const PipelineSignal& signal) override;
  bool Match(const PipelineSignal& signal) const override;
  std::string Name() const override { return "tick_parent"; }

 private:
  const forge::Client* forge_;
};

inline std::unique_ptr<TickParentHandler> NewTickParentHandler(const forge::Client& forge) {
  return std::make_unique<TickParentHandler>(forge);
}

}  // namespace tamo::jobrunner::handlers
