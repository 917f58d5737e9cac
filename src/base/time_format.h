#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamo {

using SystemTime = std::chrono::system_clock::time_point;

// An instant to the nanosecond anywhere in RFC 3339's years 0000-9999 (and far
// beyond), where SystemTime, nanoseconds in 64 bits, ends before 1678 and after
// 2262. The default is the Unix epoch, as SystemTime's.
struct WallTime {
  std::chrono::sys_seconds seconds{};
  std::int32_t nanos = 0;  // 0 to 999'999'999

  WallTime() = default;
  WallTime(std::chrono::sys_seconds s, std::int32_t n) : seconds(s), nanos(n) {}
  // Every SystemTime is a WallTime.
  WallTime(SystemTime t);  // NOLINT(google-explicit-constructor)
  // The same instant as a SystemTime, if it can hold it.
  std::optional<SystemTime> ToSystem() const;

  friend auto operator<=>(const WallTime&, const WallTime&) = default;
};

// The time from `b` to `a`; the two at most about 292 years apart.
std::chrono::nanoseconds operator-(const WallTime& a, const WallTime& b);

enum class Zone { Local, UTC };

// RFC 3339 to the second: 2026-03-11T14:03:07+01:00, or ...Z in UTC.
std::string Rfc3339(WallTime t, Zone zone);
// RFC 3339 with fractional seconds only as far as needed, up to nanoseconds
// (Go's RFC3339Nano): 2026-03-11T14:03:07.5Z. A year outside 0000-9999 in that
// zone is written as it is ("10000-01-01T...", "-001-12-31T...").
std::string Rfc3339Nano(WallTime t, Zone zone);
// Parses an RFC 3339 date-time with every field at its full width: "2026-03-11T14:03:07Z",
// "2026-03-11T14:03:07.123456789+01:00". Upper-case T and Z only; second 60 refused; the
// fraction follows a '.' (never a ',') and takes any number of digits, those past the
// nanosecond dropped; the offset is ±hh:mm with hh <= 23 and mm <= 59. Any year 0000-9999.
// Sets the instant (whole seconds and nanoseconds) and, when asked, the offset in seconds east
// of UTC; false on malformed text or a field outside its range.
bool ParseRfc3339(std::string_view text, std::chrono::sys_seconds& secs, std::int32_t& nanos,
                  int* offset_seconds = nullptr);
// The same into a WallTime.
bool ParseRfc3339(std::string_view text, WallTime& out, int* offset_seconds = nullptr);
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
