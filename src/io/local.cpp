#include "io/local/medium.h"
#include "io/medium.h"
#include "log/log.h"

namespace tamo::io {

std::shared_ptr<Medium> Local() {
  static const std::shared_ptr<Medium> medium = []() -> std::shared_ptr<Medium> {
    auto m = local::New("/");
    if (!m) {
      log::Warn("io: failed to initialize Local medium, io.Local will be nil", "error", m.error());
      return nullptr;
    }
    return std::move(*m);
  }();
  return medium;
}

namespace {
// Built at start-up, after the default logger (which is created on first use).
[[maybe_unused]] const bool local_at_startup = (Local(), true);
}  // namespace

}  // namespace tamo::io
