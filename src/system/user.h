#pragma once

#include <string>

#include "base/result.h"

namespace tamo::system {

// The home directory: $HOME, else the password database entry of the user.
Result<std::string> HomeDir();

// The login name of the user running the process (password database, else $USER).
Result<std::string> LoginName();

}  // namespace tamo::system
