#pragma once

#include "agent/orchestrator/agent_config.h"
#include "agent/orchestrator/varnet.h"
#include "base/result.h"
#include "config/config.h"

namespace tamo::orchestrator {

// The roster from "agentci.agents" (empty when the key is absent or does not
// decode). Active agents must have a host and get the default queue directory,
// model and runner; inactive ones are kept as they are.
Result<Roster> LoadAgents(const config::Config& config);
// LoadAgents without the inactive agents.
Result<Roster> LoadActiveAgents(const config::Config& config);
// The strategy settings from "agentci.varnet", with "direct" and 0.85 as defaults.
VarnetConfig LoadVarnetConfig(const config::Config& config);

// Configuration decoding of the two records, by their declared key names.
tamo::Error DecodeConfig(const config::Value& v, AgentConfig& out);
tamo::Error DecodeConfig(const config::Value& v, VarnetConfig& out);

}  // namespace tamo::orchestrator
