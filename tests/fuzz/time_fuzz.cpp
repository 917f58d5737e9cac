// RFC 3339 timestamps and durations: whatever reads must agree between the
// readers and survive writing and reading back.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/time_format.h"

using namespace std::chrono;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  sys_seconds secs;
  std::int32_t nanos = -1;
  int offset = 0;
  const bool wide = tamo::ParseRfc3339(text, secs, nanos, &offset);
  if (wide && (nanos < 0 || nanos > 999'999'999 || offset <= -86400 || offset >= 86400))
    std::abort();
  tamo::WallTime w;
  int offset3 = 0;
  if (tamo::ParseRfc3339(text, w, &offset3) != wide) std::abort();
  if (wide) {
    if (w.seconds != secs || w.nanos != nanos || offset3 != offset) std::abort();
    // Written in UTC and read back, wherever the year in UTC has four digits.
    const int year = int(year_month_day(floor<days>(w.seconds)).year());
    tamo::WallTime back;
    if (year >= 0 && year <= 9999 &&
        (!tamo::ParseRfc3339(tamo::Rfc3339Nano(w, tamo::Zone::UTC), back) || back != w))
      std::abort();
  }

  tamo::SystemTime t;
  int offset2 = 0;
  if (tamo::ParseRfc3339(text, t, &offset2)) {
    if (!wide || offset2 != offset || tamo::WallTime(t) != w || w.ToSystem() != t) std::abort();
    if (duration_cast<nanoseconds>(t.time_since_epoch()) !=
        nanoseconds(secs.time_since_epoch()) + nanoseconds(nanos))
      std::abort();
    tamo::SystemTime back;
    if (!tamo::ParseRfc3339(tamo::Rfc3339Nano(t, tamo::Zone::UTC), back) || back != t) std::abort();
  }

  nanoseconds d;
  if (tamo::ParseDuration(text, d)) {
    nanoseconds back;
    if (!tamo::ParseDuration(tamo::FormatDuration(d), back) || back != d) std::abort();
  }
  return 0;
}
