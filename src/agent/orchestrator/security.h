#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tamo::orchestrator {

// The last element of `element` (directories dropped, so "owner/repo" gives
// "repo") when it is a safe file name: ASCII letters, digits, "-", "_" and "."
// only, and neither "." nor "..". A bad last element is refused, never repaired.
Result<std::string> SanitizePath(std::string_view element);

// `value` as one single-quoted word for a POSIX shell, whatever it holds.
std::string EscapeShellArg(std::string_view value);

}  // namespace tamo::orchestrator
