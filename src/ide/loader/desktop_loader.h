#pragma once

#include <filesystem>
#include <vector>

#include "base/result.h"
#include "ide/loader/desktop_module.h"

namespace tamo::ide {

// The places the desktop module is looked for, in order: beside the
// executable (a build tree), then the install layout's private library folder
// relative to the executable's folder `exe_dir`.
std::vector<std::filesystem::path> DesktopModulePaths(const std::filesystem::path& exe_dir);

// Loads the desktop module found relative to the running executable
// (/proc/self/exe) and returns its entry. The module stays loaded for the life
// of the process. The error names every place looked at and why each failed.
Result<DesktopEntry> LoadDesktopModule();

}  // namespace tamo::ide
