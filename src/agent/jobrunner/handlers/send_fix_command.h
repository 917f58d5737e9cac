#pragma once

#include <memory>
#include <string>

#include "agent/jobrunner/types.h"
#include "scm/forge/client.h"

namespace tamo::jobrunner::handlers {

// Asks on an open pull request for a fix: of a merge conflict, or of review
// threads when checks fail. Posted again in every cycle it matches.
class SendFixCommandHandler : public JobHandler {
 public:
  // `forge` must outlive the handler.
  explicit SendFixCommandHandler(const forge::Client& forge) : forge_(&forge) {}
  Result<ActionResult> Execute(const Context& ctx, const PipelineSignal& signal) override;
  bool Match(const PipelineSignal& signal) const override;
  std::string Name() const override { return "send_fix_command"; }

 private:
  const forge::Client* forge_;
};

inline std::unique_ptr<SendFixCommandHandler> NewSendFixCommandHandler(const forge::Client& forge) {
  return std::make_unique<SendFixCommandHandler>(forge);
}

}  // namespace tamo::jobrunner::handlers
