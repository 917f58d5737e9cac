#include "agent/orchestrator/config.h"

#include "base/quote.h"

namespace tamo::orchestrator {

Error DecodeConfig(const config::Value& v, AgentConfig& out) {
  config::Fields f(v);
  f("host", out.Host)("queue_dir", out.QueueDir)("forgejo_user", out.ForgejoUser);
  f("model", out.Model)("runner", out.Runner)("verify_model", out.VerifyModel);
  f("security_level", out.SecurityLevel)("roles", out.Roles)("dual_run", out.DualRun);
  f("active", out.Active)("api_url", out.ApiURL)("api_key", out.ApiKey);
  return f.Done();
}

Error DecodeConfig(const config::Value& v, VarnetConfig& out) {
  config::Fields f(v);
  f("strategy", out.Strategy)("validation_threshold", out.ValidationThreshold);
  f("signing_key_path", out.SigningKeyPath);
  return f.Done();
}

Result<Roster> LoadAgents(const config::Config& config) {
  Roster agents;
  if (config.Get("agentci.agents", agents)) return Roster{};
  for (auto& [name, agent] : agents) {
    if (!agent.Active) continue;
    if (agent.Host.empty()) {
      return Fail(NewError("agentci.LoadAgents: agent " + Quote(name) + ": host is required"));
    }
    if (agent.QueueDir.empty()) agent.QueueDir = "/home/claude/ai-work/queue";
    if (agent.Model.empty()) agent.Model = "sonnet";
    if (agent.Runner.empty()) agent.Runner = "claude";
  }
  return agents;
}

Result<Roster> LoadActiveAgents(const config::Config& config) {
  auto agents = LoadAgents(config);
  if (!agents) return agents;
  std::erase_if(*agents, [](const auto& kv) { return !kv.second.Active; });
  return agents;
}

VarnetConfig LoadVarnetConfig(const config::Config& config) {
  VarnetConfig v;
  if (config.Get("agentci.varnet", v)) return VarnetConfig{"direct", 0.85, ""};
  if (v.Strategy.empty()) v.Strategy = "direct";
  if (v.ValidationThreshold == 0) v.ValidationThreshold = 0.85;
  return v;
}

}  // namespace tamo::orchestrator
