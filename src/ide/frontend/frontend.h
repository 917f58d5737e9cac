#pragma once

#include <string_view>

#include "shell/file_tree.h"

namespace tamo::ide {

// Where the front-end's build output sits inside the embedded tree.
inline constexpr std::string_view kFrontendRoot = "frontend/dist/tamo-ide/browser";

// The front-end build output compiled into the program, under its repository
// paths ("frontend/dist/tamo-ide/browser/index.html").
shell::FileTree EmbeddedFrontend();

// The tray's template icon: a 256x256 RGBA PNG.
std::string_view TrayIconPNG();

}  // namespace tamo::ide
