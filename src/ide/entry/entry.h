#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tamo::ide {

// True when DISPLAY is non-empty, or else WAYLAND_DISPLAY is; empty counts as unset.
bool hasDisplay();

// Whether any argument after the program name (element 0 is never examined)
// equals `flag` exactly.
bool HasFlag(const std::vector<std::string>& args, std::string_view flag);

}  // namespace tamo::ide
