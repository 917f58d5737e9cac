#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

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
//
// Once it has begun to mark the issue, a dispatch runs to its end under its own
// bound (CommitBound), not under the caller's context, so a shutdown never
// leaves an issue marked without a ticket; what cannot finish in the bound is
// undone (ticket and token removed, "in-progress" taken off, "agent-ready" and
// the assignees put back). An "in-progress" issue whose ticket is in none of its
// agent's directories (a process killed mid-dispatch) is dispatched again; the
// first sight of each such issue checks the agent, later cycles trust the label.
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

  // How long a dispatch may take from the first change on the forge.
  static constexpr std::chrono::milliseconds kCommitBound = std::chrono::seconds(15);
  // How long undoing an unfinished dispatch may take.
  static constexpr std::chrono::milliseconds kUndoBound = std::chrono::seconds(8);
  void SetCommitBound(std::chrono::milliseconds bound) { commit_bound_ = bound; }

 private:
  enum class Queued { kYes, kNo, kUnknown };
  // Whether the ticket is in the agent's queue, "active" or "done" directory;
  // kUnknown when the agent could not be asked.
  Queued queued(const Context& ctx, const std::string& fileName,
                const orchestrator::AgentConfig& agent) const;
  bool ticketExists(const Context& ctx, const std::string& fileName,
                    const orchestrator::AgentConfig& agent) const;
  tamo::Error secureTransfer(const Context& ctx, const std::string& remotePath,
                             const std::string& data, int mode,
                             const orchestrator::AgentConfig& agent) const;
  tamo::Error runRemote(const Context& ctx, const std::string& command,
                        const orchestrator::AgentConfig& agent) const;
  void failDispatch(const forge::Client& forge, const PipelineSignal& signal,
                    const std::string& reason) const;

  // What a dispatch changed so far, for undoing it.
  struct Changes {
    std::string owner, name;
    int64_t child = 0;
    int64_t in_progress_label = 0;
    int64_t ready_label = 0;  // removed from the issue; 0: none
    // The assignees before, when the agent was not among them.
    std::optional<std::vector<std::string>> assignees;
    std::vector<std::string> remote_files;
  };
  void undo(const Changes& changes, const orchestrator::AgentConfig& agent,
            const Error& cause) const;

  bool confirmed(const std::string& fileName) const;
  void confirm(const std::string& fileName);

  const forge::Client* forge_;
  std::string forge_url_;
  std::string token_;
  orchestrator::Spinner spinner_;
  std::function<SystemTime()> now_ = [] { return std::chrono::system_clock::now(); };
  std::chrono::milliseconds commit_bound_ = kCommitBound;
  // Tickets this process wrote or saw on their agent.
  mutable std::mutex mu_;
  std::set<std::string> confirmed_;
};

inline std::unique_ptr<DispatchHandler> NewDispatchHandler(const forge::Client& forge,
                                                           std::string forgeURL, std::string token,
                                                           orchestrator::Spinner spinner) {
  return std::make_unique<DispatchHandler>(forge, std::move(forgeURL), std::move(token),
                                           std::move(spinner));
}

}  // namespace tamo::jobrunner::handlers
