#include "agent/orchestrator/varnet.h"

namespace tamo::orchestrator {

RunMode Spinner::DeterminePlan(const jobrunner::PipelineSignal& signal,
                               std::string_view agentName) const {
  if (Config.Strategy != "varnet-verified") return kRunStandard;
  auto it = Agents.find(std::string(agentName));
  if (it == Agents.end()) return kRunStandard;
  if (it->second.DualRun) return kRunDual;
  if (signal.RepoName == "tamo" || signal.RepoName.find("security") != std::string::npos) {
    return kRunDual;
  }
  return kRunStandard;
}

std::string Spinner::GetVerifierModel(std::string_view agentName) const {
  auto it = Agents.find(std::string(agentName));
  if (it != Agents.end() && !it->second.VerifyModel.empty()) return it->second.VerifyModel;
  return "gemini-1.5-pro";
}

std::tuple<std::string, AgentConfig, bool> Spinner::FindByForgejoUser(
    std::string_view login) const {
  if (login.empty()) return {"", AgentConfig{}, false};
  if (auto it = Agents.find(std::string(login)); it != Agents.end()) {
    return {it->first, it->second, true};
  }
  for (const auto& [name, agent] : Agents) {
    if (agent.ForgejoUser == login) return {name, agent, true};
  }
  return {"", AgentConfig{}, false};
}

AgentSeq Spinner::AgentsSeq() const {
  return [this](const AgentVisitor& visit) {
    for (const auto& [name, agent] : Agents) {
      if (!visit(name, agent)) return;
    }
  };
}

Result<bool> Spinner::Weave(const Context&, std::string_view first, std::string_view second) const {
  return first == second;
}

}  // namespace tamo::orchestrator
