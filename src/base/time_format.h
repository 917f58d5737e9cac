#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tamo {

using SystemTime = std::chrono::system_clock::time_point;

enum class Zone { Local, UTC };

// RFC 3339 to the second: 2026-03-11T14:03:07+01:00, or ...Z in UTC.
std::string Rfc3339(SystemTime t, Zone zone);
// RFC 3339 with fractional seconds only as far as needed, up to nanoseconds
// (Go's RFC3339Nano): 2026-03-11T14:03:07.5Z.
std::string Rfc3339Nano(SystemTime t, Zone zone);
// Parses an RFC 3339 date-time with every field at its full width: "2026-03-11T14:03:07Z",
// "2026-03-11T14:03:07.123456789+01:00". Upper-case T and Z only; second 60 refused; the
// fraction follows a '.' (never a ',') and takes any number of digits, those past the
// nanosecond dropped; the offset is ±hh:mm with hh <= 23 and mm <= 59. Any year 0000-9999.
// Sets the instant (whole seconds and nanoseconds) and, when asked, the offset in seconds east
// of UTC; false on malformed text or a field outside its range.
bool ParseRfc3339(std::string_view text, std::chrono::sys_seconds& secs, std::int32_t& nanos,
                  int* offset_seconds = nullptr);
// The same into SystemTime; false also when the instant is one SystemTime cannot hold
// (before 1677-09-21T00:12:43.145224192Z or after 2262-04-11T23:47:16.854775807Z).
bool ParseRfc3339(std::string_view text, SystemTime& out, int* offset_seconds = nullptr);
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
