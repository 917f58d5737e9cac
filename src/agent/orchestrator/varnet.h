#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <tuple>

#include "agent/jobrunner/types.h"
#include "agent/orchestrator/agent_config.h"
#include "base/context.h"
#include "base/result.h"

namespace tamo::orchestrator {

// The orchestration strategy settings ("agentci.varnet").
struct VarnetConfig {
  std::string Strategy;            // "strategy": "varnet-verified" enables dual runs
  double ValidationThreshold = 0;  // "validation_threshold" (carried only)
  std::string SigningKeyPath;      // "signing_key_path" (carried only)
};

// A ticket's run mode: "standard" (one run) or "dual" (a run and a verifying run).
using RunMode = std::string;
inline constexpr const char* kRunStandard = "standard";
inline constexpr const char* kRunDual = "dual";

// A walk over (agent name, agent) pairs; the callback answers false to stop.
using AgentVisitor = std::function<bool(const std::string&, const AgentConfig&)>;
using AgentSeq = std::function<void(const AgentVisitor&)>;

// Finds the agent that serves a forge user and decides how a ticket runs.
// Immutable after construction; any thread may use it.
class Spinner {
 public:
  Spinner(VarnetConfig config, Roster agents)
      : Config(std::move(config)), Agents(std::move(agents)) {}

  // "dual" under the "varnet-verified" strategy for a known agent that always
  // runs dual, or for repository "tamo" or one whose name contains "security".
  RunMode DeterminePlan(const jobrunner::PipelineSignal& signal, std::string_view agentName) const;
  // The agent's verify_model, else "gemini-1.5-pro".
  std::string GetVerifierModel(std::string_view agentName) const;
  // The agent named `login`, else the first whose forgejo_user is `login`;
  // found is false (and the rest empty) for none or an empty login.
  std::tuple<std::string, AgentConfig, bool> FindByForgejoUser(std::string_view login) const;
  // The roster's pairs in its iteration order.
  AgentSeq AgentsSeq() const;
  // Whether two outputs agree byte for byte; the error is never set.
  Result<bool> Weave(const Context& ctx, std::string_view first, std::string_view second) const;

  VarnetConfig Config;
  Roster Agents;
};

inline Spinner NewSpinner(VarnetConfig config, Roster agents) {
  return Spinner(std::move(config), std::move(agents));
}

}  // namespace tamo::orchestrator
