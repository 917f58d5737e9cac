#pragma once

#include <memory>
#include <string>

#include "agent/jobrunner/types.h"
#include "scm/forge/client.h"

namespace tamo::jobrunner::handlers {

// Clears the draft flag of an open draft whose checks pass.
class PublishDraftHandler : public JobHandler {
 public:
  // `forge` must outlive the handler.
  explicit PublishDraftHandler(const forge::Client& forge) : forge_(&forge) {}
  Result<ActionResult> Execute(const Context& ctx, const PipelineSignal& signal) override;
  bool Match(const PipelineSignal& signal) const override;
  std::string Name() const override { return "publish_draft"; }

 private:
  const forge::Client* forge_;
};

inline std::unique_ptr<PublishDraftHandler> NewPublishDraftHandler(const forge::Client& forge) {
  return std::make_unique<PublishDraftHandler>(forge);
}

}  // namespace tamo::jobrunner::handlers
