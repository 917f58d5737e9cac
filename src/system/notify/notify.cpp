#include "system/notify/notify.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <string>

namespace tamo::system::notify {

void Ready() { (void)sd_notify(0, "READY=1"); }

void Status(std::string_view text) {
  std::string msg = "STATUS=";
  // A line feed would end the assignment and start another one.
  for (char c : text) msg += c == '\n' ? ' ' : c;
  (void)sd_notify(0, msg.c_str());
}

void Watchdog() {
  if (WatchdogTimeout()) (void)sd_notify(0, "WATCHDOG=1");
}

void Stopping() { (void)sd_notify(0, "STOPPING=1"); }

std::optional<std::chrono::microseconds> WatchdogTimeout() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(usec);
}

}  // namespace tamo::system::notify
