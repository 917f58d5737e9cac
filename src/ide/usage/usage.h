#pragma once

#include <string>
#include <string_view>

namespace tamo::ide {

// The text of --help: usage, the modes, the flags, the environment variables
// and files the program reads and writes, and its exit statuses. The manual
// page is generated from it.
std::string_view HelpText();

// The text of --version: "tamo-ide <version>" on the first line, the build's
// source revision on the second.
std::string VersionText();

}  // namespace tamo::ide
