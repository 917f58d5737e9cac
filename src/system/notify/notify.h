#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace tamo::system::notify {

// The service manager's notification channel (systemd's sd_notify). Outside a
// notify service (no NOTIFY_SOCKET in the environment) every call does
// nothing. Safe to call from any thread.

// Start-up is finished: the listeners are up.
void Ready();
// One line of free-form status, shown by `systemctl status`.
void Status(std::string_view text);
// A watchdog keep-alive; sent only when the service manager asked for them.
void Watchdog();
// An orderly shutdown has begun.
void Stopping();

// The watchdog timeout the service manager set for this process (WatchdogSec=),
// or nothing when it expects no keep-alives.
std::optional<std::chrono::microseconds> WatchdogTimeout();

}  // namespace tamo::system::notify
