#pragma once

#include <map>
#include <string>
#include <vector>

namespace tamo::orchestrator {

// One agent machine of the roster, as read from "agentci.agents.<name>".
struct AgentConfig {
  std::string Host;                // "host": ssh destination, passed to ssh unchanged
  std::string QueueDir;            // "queue_dir": where tickets are written
  std::string ForgejoUser;         // "forgejo_user": forge login the agent works under
  std::string Model;               // "model"
  std::string Runner;              // "runner"
  std::string VerifyModel;         // "verify_model": model of the verifying run in dual mode
  std::string SecurityLevel;       // "security_level" (carried only)
  std::vector<std::string> Roles;  // "roles" (carried only)
  bool DualRun = false;            // "dual_run"
  bool Active = false;             // "active": only active agents are dispatched to
  std::string ApiURL;              // "api_url" (carried only)
  std::string ApiKey;              // "api_key" (carried only)
};

// The roster: agent name -> agent. Iteration order is the map's (by name).
using Roster = std::map<std::string, AgentConfig>;

}  // namespace tamo::orchestrator
