#pragma once

// The four memory tools' entries ("brain_remember", "brain_recall",
// "brain_forget", "brain_ensure_collection"), shared by both tool servers.

#include <functional>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "ide/tools/registry.h"

namespace tamo::ide::tools {

// Runs one memory tool by name with its parameter object (the memory tools'
// dispatcher, bound to a server's own service).
using MemoryFn = std::function<json::Object(std::string_view name, const json::Object& params)>;

// The memory tools in catalogue order, each calling `run` with its own name.
std::vector<Tool> MemoryTools(MemoryFn run);

}  // namespace tamo::ide::tools
