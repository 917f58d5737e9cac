#include "ide/tools/memory_tools.h"

#include <memory>
#include <string>

namespace tamo::ide::tools {

std::vector<Tool> MemoryTools(MemoryFn run) {
  auto shared = std::make_shared<MemoryFn>(std::move(run));
  auto bind = [shared](std::string name) {
    return [shared, name](const Args& a) { return (*shared)(name, a.Object()); };
  };
  const Param project{"project", Type::String, "Project the memory belongs to"};
  const Param agent{"agent_id", Type::String, "Agent the memory belongs to"};
  return {
      {"brain_remember",
       "Store a memory in Mnemra (content, type, project, agent_id, tags)",
       {{"content", Type::String, "Text of the memory", true},
        {"type", Type::String, "Kind of memory", false, "fact"},
        project,
        agent,
        {"tags", Type::StringList, "Tags of the memory"}},
       bind("brain_remember")},
      {"brain_recall",
       "Semantic search in Mnemra (query, top_k, project, type, agent_id)",
       {{"query", Type::String, "What to search for", true},
        {"top_k", Type::Integer, "Number of results wanted", false, 5},
        {"project", Type::String, "Only memories of this project"},
        {"type", Type::String, "Only memories of this kind"},
        {"agent_id", Type::String, "Only memories of this agent"}},
       bind("brain_recall")},
      {"brain_forget",
       "Remove a memory by ID",
       {{"id", Type::String, "ID of the memory to remove", true}},
       bind("brain_forget")},
      {"brain_ensure_collection",
       "Ensure the Qdrant vector collection exists",
       {},
       bind("brain_ensure_collection")},
  };
}

}  // namespace tamo::ide::tools
