#pragma once

#include <memory>

#include "shell/shell.h"

namespace tamo::shell::qt {

// The scheme and host under which the asset handler serves the front-end.
inline constexpr const char* kAssetScheme = "tamo";
inline constexpr const char* kAssetOrigin = "tamo://app";

// Creates the Qt application (the asset scheme, the QApplication, an
// off-the-record web profile) from `opts` and makes it the current
// application. Call once, on the main thread, before any other Qt object
// exists; `argc` and `argv` must outlive the application.
std::shared_ptr<Application> NewApplication(int& argc, char** argv, AppOptions opts);

}  // namespace tamo::shell::qt
