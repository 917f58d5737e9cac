#include <mutex>

#include "shell/shell.h"

namespace tamo::shell {

namespace {
// Never destroyed, so that background tasks may still read them while the process exits.
struct Slot {
  std::mutex mu;
  std::shared_ptr<Application> app;
};
Slot& slot() {
  static auto* s = new Slot();
  return *s;
}
}  // namespace

std::shared_ptr<Application> CurrentApplication() {
  std::lock_guard lk(slot().mu);
  return slot().app;
}

void SetCurrentApplication(std::shared_ptr<Application> app) {
  std::lock_guard lk(slot().mu);
  slot().app = std::move(app);
}

}  // namespace tamo::shell
