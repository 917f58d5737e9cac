#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/jobrunner/types.h"
#include "agent/orchestrator/agent_config.h"
#include "agent/orchestrator/varnet.h"
#include "scm/forge/client.h"

namespace tamo::jobrunner::handlers {

// The ticket file written into an agent's queue directory.
struct DispatchTicket {
  std::string ID;
  std::string RepoOwner;
  std::string RepoName;
  int64_t IssueNumber = 0;
  std::string IssueTitle;
  std::string IssueBody;
  std::string TargetBranch;
  int64_t EpicNumber = 0;
  std::string ForgeURL;
  std::string ForgeUser;
  std::string Model;        // omitted when empty
  std::string Runner;       // omitted when empty
  std::string VerifyModel;  // omitted when empty
  bool DualRun = false;
  std::string CreatedAt;
};

// The ticket's file content: JSON with two-space indentation, no final line feed.
std::string encodeTicket(const DispatchTicket& ticket);

// Turns a coding signal (an assigned child without a pull request whose login
// belongs to a roster agent) into a ticket and a 0600 token file in that
// agent's queue over ssh, and marks the issue on the forge. The token travels
// only on ssh's standard input, into the token file.
class DispatchHandler : public JobHandler {
 public:
  // `forge` must outlive the handler.
  DispatchHandler(const forge::Client& forge, std::string forgeURL, std::string token,
                  orchestrator::Spinner spinner)
      : forge_(&forge),
        forge_url_(std::move(forgeURL)),
        token_(std::move(token)),
        spinner_(std::move(spinner)) {}

  Result<ActionResult> Execute(const Context& ctx, const PipelineSignal& signal) override;
  bool Match(const PipelineSignal& signal) const override;
  std::string Name() const override { return "dispatch"; }

  // Replaces the clock that dates tickets (tests).
  void SetClock(std::function<SystemTime()> now) { now_ = std::move(now); }

 private:
  bool ticketExists(const Context& ctx, const std::string& fileName,
                    const orchestrator::AgentConfig& agent) const;
  tamo::Error secureTransfer(const Context& ctx, const std::string& remotePath,
                             const std::string& data, int mode,
                             const orchestrator::AgentConfig& agent) const;
  tamo::Error runRemote(const Context& ctx, const std::string& command,
                        const orchestrator::AgentConfig& agent) const;
  void failDispatch(const PipelineSignal& signal, const std::string& reason) const;

  const forge::Client* forge_;
  std::string forge_url_;
  std::string token_;
  orchestrator::Spinner spinner_;
  std::function<SystemTime()> now_ = [] { return std::chrono::system_clock::now(); };
};

inline std::unique_ptr<DispatchHandler> NewDispatchHandler(const forge::Client& forge,
                                                           std::string forgeURL, std::string token,
                                                           orchestrator::Spinner spinner) {
  return std::make_unique<DispatchHandler>(forge, std::move(forgeURL), std::move(token),
                                           std::move(spinner));
}

}  // namespace tamo::jobrunner::handlers
