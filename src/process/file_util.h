#pragma once

#include <sys/types.h>
#include <string>
#include <string_view>

#include "base/error.h"

// File helpers shared by the PID file and the registry, with Go's error texts.
namespace tamo::process::detail {

// Creates `dir` and any missing parents with `mode`; an existing directory is fine.
Error MkdirAll(const std::string& dir, mode_t mode);
// Writes `data` to `path`, creating (with `mode`) or truncating it.
Error WriteFile(const std::string& path, std::string_view data, mode_t mode);
// Go's filepath.Dir: "." for a bare name, "/" for a file in the root.
std::string DirName(const std::string& path);

}  // namespace tamo::process::detail
