#pragma once

namespace tamo::ws {

// While one lives on a thread, the client writers that queue puts on that
// thread wake are gathered, and handed on together when it ends: on an I/O
// thread, as continuations of its own work, which costs no thread a wake-up.
class WakeScope {
 public:
  WakeScope();
  ~WakeScope();
  WakeScope(const WakeScope&) = delete;
  WakeScope& operator=(const WakeScope&) = delete;
};

}  // namespace tamo::ws
