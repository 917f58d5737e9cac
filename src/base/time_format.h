#pragma once

#include <chrono>
#include <string>

namespace tamo {

using SystemTime = std::chrono::system_clock::time_point;

enum class Zone { Local, UTC };

// RFC 3339 to the second: 2026-03-11T14:03:07+01:00, or ...Z in UTC.
std::string Rfc3339(SystemTime t, Zone zone);
// RFC 3339 with fractional seconds only as far as needed, up to nanoseconds
// (Go's RFC3339Nano): 2026-03-11T14:03:07.5Z.
std::string Rfc3339Nano(SystemTime t, Zone zone);
// Local "YYYY/MM/DD HH:MM:SS" (the plain log line prefix, without its space).
std::string LogDateTime(SystemTime t);
// Local "HH:MM:SS".
std::string ClockTime(SystemTime t);
// UTC "YYYY-MM-DD".
std::string UtcDate(SystemTime t);

// Go's duration text: "1m0s", "30s", "1.5s", "250ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);
// Parses Go's duration text ("30s", "1m30s", "1.5h", "250ms", "-2s"). False on bad text.
bool ParseDuration(std::string_view text, std::chrono::nanoseconds& out);

}  // namespace tamo
