#include "base/time_format.h"

#include <fmt/format.h>

#include <cmath>
#include <ctime>
#include <type_traits>

namespace tamo {
namespace {

struct Broken {
  std::tm tm{};
  long nanos = 0;
};

Broken Split(WallTime t, Zone zone) {
  std::time_t tt = static_cast<std::time_t>(t.seconds.time_since_epoch().count());
  Broken b;
  b.nanos = t.nanos;
  if (zone == Zone::UTC) {
    gmtime_r(&tt, &b.tm);
  } else {
    localtime_r(&tt, &b.tm);
  }
  return b;
}

std::string Offset(const std::tm& tm, Zone zone) {
  if (zone == Zone::UTC || tm.tm_gmtoff == 0) return "Z";
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  off = std::labs(off);
  return fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
}

std::string DateTime(const std::tm& tm, char dsep, char mid) {
  return fmt::format("{:04}{}{:02}{}{:02}{}{:02}:{:02}:{:02}", tm.tm_year + 1900, dsep,
                     tm.tm_mon + 1, dsep, tm.tm_mday, mid, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

WallTime::WallTime(SystemTime t) {
  // In the clock's own count: SystemTime::min()'s whole seconds are below what
  // nanoseconds in 64 bits reach.
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  auto whole = ns / 1'000'000'000;
  auto part = ns % 1'000'000'000;
  if (part < 0) part += 1'000'000'000, --whole;
  seconds = std::chrono::sys_seconds(std::chrono::seconds(whole));
  nanos = static_cast<std::int32_t>(part);
}

std::optional<SystemTime> WallTime::ToSystem() const {
  // The clock counts nanoseconds in 64 bits; check the sum rather than overflow it.
  static_assert(std::is_same_v<SystemTime::duration, std::chrono::nanoseconds>);
  // Before the epoch, borrow a second so that the earliest instants, whose whole
  // seconds alone do not fit, still do.
  SystemTime::rep whole = seconds.time_since_epoch().count();
  SystemTime::rep part = nanos;
  if (whole < 0 && part > 0) ++whole, part -= 1'000'000'000;
  SystemTime::rep ns;
  if (__builtin_mul_overflow(whole, SystemTime::rep{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, part, &ns))
    return std::nullopt;
  return SystemTime(SystemTime::duration(ns));
}

std::chrono::nanoseconds operator-(const WallTime& a, const WallTime& b) {
  return std::chrono::nanoseconds(a.seconds - b.seconds) +
         std::chrono::nanoseconds(a.nanos - b.nanos);
}

std::string Rfc3339(WallTime t, Zone zone) {
  Broken b = Split(t, zone);
  return DateTime(b.tm, '-', 'T') + Offset(b.tm, zone);
}

std::string Rfc3339Nano(WallTime t, Zone zone) {
  Broken b = Split(t, zone);
  std::string frac;
  if (b.nanos != 0) {
    frac = fmt::format(".{:09}", b.nanos);
    while (frac.back() == '0') frac.pop_back();
  }
  return DateTime(b.tm, '-', 'T') + frac + Offset(b.tm, zone);
}

std::string LogDateTime(SystemTime t) { return DateTime(Split(t, Zone::Local).tm, '/', ' '); }

std::string ClockTime(SystemTime t) {
  const std::tm tm = Split(t, Zone::Local).tm;
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string UtcDate(SystemTime t) {
  const std::tm tm = Split(t, Zone::UTC).tm;
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

namespace {

// Reads the n digits of s at pos as a number.
bool digitsAt(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

bool ParseRfc3339(std::string_view s, std::chrono::sys_seconds& secs, std::int32_t& nanos,
                  int* offset_seconds) {
  using namespace std::chrono;
  int y, mo, d, h, mi, se;
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':')
    return false;
  if (!digitsAt(s, 0, 4, y) || !digitsAt(s, 5, 2, mo) || !digitsAt(s, 8, 2, d) ||
      !digitsAt(s, 11, 2, h) || !digitsAt(s, 14, 2, mi) || !digitsAt(s, 17, 2, se))
    return false;
  const year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return false;
  size_t i = 19;
  std::int32_t frac = 0;
  if (s[i] == '.') {
    const size_t start = ++i;
    std::int32_t scale = 100'000'000;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      frac += (s[i] - '0') * scale;
      scale /= 10;
    }
    if (i == start) return false;
  }
  int offset = 0;
  const std::string_view zone = s.substr(i);
  if (zone != "Z") {
    int zh, zm;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
        !digitsAt(zone, 1, 2, zh) || !digitsAt(zone, 4, 2, zm) || zh > 23 || zm > 59)
      return false;
    offset = (zh * 3600 + zm * 60) * (zone[0] == '-' ? -1 : 1);
  }
  secs = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} - seconds{offset};
  nanos = frac;
  if (offset_seconds) *offset_seconds = offset;
  return true;
}

bool ParseRfc3339(std::string_view text, WallTime& out, int* offset_seconds) {
  WallTime t;
  if (!ParseRfc3339(text, t.seconds, t.nanos, offset_seconds)) return false;
  out = t;
  return true;
}

bool ParseRfc3339(std::string_view text, SystemTime& out, int* offset_seconds) {
  WallTime wide;
  int offset;
  if (!ParseRfc3339(text, wide, &offset)) return false;
  auto t = wide.ToSystem();
  if (!t) return false;
  out = *t;
  if (offset_seconds) *offset_seconds = offset;
  return true;
}

namespace {

// Go's fmtFrac/fmtInt: the fraction of v below 10^prec, trailing zeros dropped.
std::string FracText(unsigned long long v, int prec, unsigned long long& rest) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    unsigned d = static_cast<unsigned>(v % 10);
    print = print || d != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + d));
    v /= 10;
  }
  if (print) digits.insert(digits.begin(), '.');
  rest = v;
  return digits;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  long long n = d.count();
  bool neg = n < 0;
  unsigned long long u =
      neg ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
  std::string out;
  if (u < 1'000'000'000ULL) {
    // Under a second: ns, µs or ms with a fraction.
    if (u == 0) return "0s";
    int prec;
    std::string unit;
    if (u < 1000) {
      prec = 0, unit = "ns";
    } else if (u < 1'000'000) {
      prec = 3, unit = "\xC2\xB5s";
    } else {
      prec = 6, unit = "ms";
    }
    unsigned long long rest;
    std::string frac = FracText(u, prec, rest);
    out = std::to_string(rest) + frac + unit;
  } else {
    unsigned long long rest;
    std::string frac = FracText(u, 9, rest);
    out = std::to_string(rest % 60) + frac + "s";
    rest /= 60;
    if (rest > 0) {
      out = std::to_string(rest % 60) + "m" + out;
      rest /= 60;
      if (rest > 0) out = std::to_string(rest) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

namespace {

// Reads leading digits as an integer; false when it overflows 63 bits.
bool leadingInt(std::string_view& s, unsigned long long& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (x > (1ULL << 63) / 10) return false;
    x = x * 10 + static_cast<unsigned>(s[i] - '0');
    if (x > 1ULL << 63) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Reads leading digits as a fraction: its digits `x` (those that still fit)
// over `scale`.
void leadingFraction(std::string_view& s, unsigned long long& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (overflow) continue;
    if (x > ((1ULL << 63) - 1) / 10) {
      overflow = true;  // further digits are below what a nanosecond can show
      continue;
    }
    unsigned long long y = x * 10 + static_cast<unsigned>(s[i] - '0');
    if (y > 1ULL << 63) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

}  // namespace

// Go's time.ParseDuration: integers exact, fractions through a double.
bool ParseDuration(std::string_view s, std::chrono::nanoseconds& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    out = std::chrono::nanoseconds(0);
    return true;
  }
  if (s.empty()) return false;
  unsigned long long total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return false;
    size_t before = s.size();
    unsigned long long v = 0, f = 0;
    double scale = 1;
    if (!leadingInt(s, v)) return false;
    bool pre = before != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      leadingFraction(s, f, scale);
      post = at != s.size();
    }
    if (!pre && !post) return false;
    size_t j = 0;
    while (j < s.size() && s[j] != '.' && !(s[j] >= '0' && s[j] <= '9')) ++j;
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    unsigned long long mult;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      mult = 1000;
    else if (unit == "ms")
      mult = 1'000'000;
    else if (unit == "s")
      mult = 1'000'000'000;
    else if (unit == "m")
      mult = 60'000'000'000ULL;
    else if (unit == "h")
      mult = 3'600'000'000'000ULL;
    else
      return false;
    if (v > (1ULL << 63) / mult) return false;
    v *= mult;
    if (f > 0) {
      v += static_cast<unsigned long long>(static_cast<double>(f) *
                                           (static_cast<double>(mult) / scale));
      if (v > 1ULL << 63) return false;
    }
    total += v;
    if (total > 1ULL << 63) return false;
  }
  if (neg) {
    out = std::chrono::nanoseconds(static_cast<long long>(0ULL - total));
    return true;
  }
  if (total > (1ULL << 63) - 1) return false;
  out = std::chrono::nanoseconds(static_cast<long long>(total));
  return true;
}

}  // namespace tamo
