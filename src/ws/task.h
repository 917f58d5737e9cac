#pragma once

#include <cstddef>
#include <functional>

#include "base/error.h"

namespace tamo::ws {

// Runs `fn` on a new detached thread with a small stack: every hub client has
// two such threads, and they spend their lives blocked in one call.
// Fails when the system has no thread to give.
Error StartTask(std::function<void()> fn);

}  // namespace tamo::ws
