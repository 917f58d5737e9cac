#pragma once

#include <cstddef>
#include <functional>

#include "base/error.h"

namespace tamo::ws {

// Stack sizes for StartTask. Every hub client has two threads that spend their
// lives blocked in one call, so their stacks are kept small; the reader's must
// still hold the recursion of freeing a JSON value nested as deep as the parser
// allows (10,000 levels need about 1 MiB).
enum class StackSize { kSmall, kJson };

// Runs `fn` on a new detached thread. Fails when the system has no thread to give.
Error StartTask(std::function<void()> fn, StackSize stack);

}  // namespace tamo::ws
