#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "agent/jobrunner/types.h"
#include "scm/forge/client.h"

namespace tamo::jobrunner::handlers {

// Asks on an open pull request for a fix: of a merge conflict, or of review
// threads when checks fail. A request is not repeated while it stands: when the
// pull request carries the same request by this client's forge user since its
// head commit last changed, nothing is posted and Execute answers ErrNoAction.
// The head each request was made for is remembered; for a pull request not seen
// since start the request found among its comments counts as standing.
class SendFixCommandHandler : public JobHandler {
 public:
  // `forge` must outlive the handler.
  explicit SendFixCommandHandler(const forge::Client& forge) : forge_(&forge) {}
  Result<ActionResult> Execute(const Context& ctx, const PipelineSignal& signal) override;
  bool Match(const PipelineSignal& signal) const override;
  std::string Name() const override { return "send_fix_command"; }

 private:
  struct Asked {
    std::string head;             // the head commit the requests were made for
    std::set<std::string> texts;  // the requests standing for it
  };
  // Whether `text` stands on the pull request of `s`; an error when the forge
  // cannot tell.
  Result<bool> standing(const PipelineSignal& s, const std::string& text);

  const forge::Client* forge_;
  std::mutex mu_;                       // guards the two below
  std::string self_;                    // the forge user's login, once read
  std::map<std::string, Asked> asked_;  // "owner/repo#pr" -> the standing requests
};

inline std::unique_ptr<SendFixCommandHandler> NewSendFixCommandHandler(const forge::Client& forge) {
  return std::make_unique<SendFixCommandHandler>(forge);
}

}  // namespace tamo::jobrunner::handlers
