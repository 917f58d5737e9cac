#include "base/time_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "support/time_zone.h"

namespace tamo {
namespace {

using namespace std::chrono;

class TimeFormat : public ::testing::Test {
 protected:
  tamo::testing::ScopedTimeZone zone_{"Europe/Paris"};
};

TEST_F(TimeFormat, Rfc3339Forms) {
  // 2026-03-11T13:03:07Z
  SystemTime t = SystemTime(seconds(1773234187));
  EXPECT_EQ(Rfc3339(t, Zone::UTC), "2026-03-11T13:03:07Z");
  EXPECT_EQ(Rfc3339(t, Zone::Local), "2026-03-11T14:03:07+01:00");
  EXPECT_EQ(Rfc3339Nano(t, Zone::UTC), "2026-03-11T13:03:07Z");
  EXPECT_EQ(Rfc3339Nano(t + milliseconds(500), Zone::UTC), "2026-03-11T13:03:07.5Z");
  EXPECT_EQ(Rfc3339Nano(t + nanoseconds(120), Zone::UTC), "2026-03-11T13:03:07.00000012Z");
  EXPECT_EQ(LogDateTime(t), "2026/03/11 14:03:07");
  EXPECT_EQ(ClockTime(t), "14:03:07");
  EXPECT_EQ(UtcDate(t), "2026-03-11");
}

TEST(ParseRfc3339, ReadsValidForms) {
  struct Case {
    const char* text;
    long long unix;
    std::int32_t nanos;
    int offset;
  } cases[] = {
      {"2026-03-11T13:03:07Z", 1773234187, 0, 0},
      {"2026-03-11T14:03:07+01:00", 1773234187, 0, 3600},
      {"2026-03-11T07:33:07-05:30", 1773234187, 0, -19800},
      {"2026-03-11T13:03:07.5Z", 1773234187, 500'000'000, 0},
      {"2026-03-11T14:03:07.123456789+01:00", 1773234187, 123'456'789, 3600},
      // Digits past the nanosecond are dropped, not rounded.
      {"2026-03-11T13:03:07.1234567899Z", 1773234187, 123'456'789, 0},
      {"2024-02-29T00:00:00Z", 1709164800, 0, 0},
      {"2000-02-29T23:59:59Z", 951868799, 0, 0},
      {"2026-03-11T00:00:00+23:59", 1773100860, 0, 86340},
      {"1970-01-01T00:00:00Z", 0, 0, 0},
      {"0001-01-01T00:00:00Z", -62135596800, 0, 0},
      {"0000-01-01T00:00:00Z", -62167219200, 0, 0},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999'999'999, 0},
      // Past the end of the nanosecond clock, which this form does not go through.
      {"2263-01-01T00:00:00Z", 9246182400, 0, 0},
      {"2263-01-01T01:00:00.5+01:00", 9246182400, 500'000'000, 3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    sys_seconds secs;
    std::int32_t nanos = -1;
    int offset = 1;
    ASSERT_TRUE(ParseRfc3339(c.text, secs, nanos, &offset));
    EXPECT_EQ(secs.time_since_epoch().count(), c.unix);
    EXPECT_EQ(nanos, c.nanos);
    EXPECT_EQ(offset, c.offset);
  }
}

TEST(ParseRfc3339, RefusesEachMalformedField) {
  for (const char* bad : {"",
                          "2026-03-11",
                          "2026-03-11T13:03:07",
                          "2026-03-11 13:03:07Z",
                          "2026-03-11t13:03:07Z",
                          "2026-03-11T13:03:07z",
                          "26-03-11T13:03:07Z",
                          "2026-3-11T13:03:07Z",
                          "2026-03-1T13:03:07Z",
                          "2026-03-11T1:03:07Z",
                          "2026-03-11T13:3:07Z",
                          "2026-03-11T13:03:7Z",
                          "2026/03/11T13:03:07Z",
                          "2026-03-11T13-03-07Z",
                          "+026-03-11T13:03:07Z",
                          "2026-0a-11T13:03:07Z",
                          "2026-00-11T13:03:07Z",
                          "2026-13-11T13:03:07Z",
                          "2026-03-00T13:03:07Z",
                          "2026-03-32T13:03:07Z",
                          "2026-04-31T13:03:07Z",
                          "2026-02-29T13:03:07Z",
                          "1900-02-29T13:03:07Z",
                          "2026-03-11T24:00:00Z",
                          "2026-03-11T13:60:07Z",
                          "2026-03-11T13:03:60Z",
                          "2026-03-11T13:03:07.Z",
                          "2026-03-11T13:03:07.5",
                          "2026-03-11T13:03:07,5Z",
                          "2026-03-11T13:03:07,Z",
                          "2026-03-11T13:03:07.5.5Z",
                          "2026-03-11T13:03:07ZZ",
                          "2026-03-11T13:03:07+01",
                          "2026-03-11T13:03:07+0100",
                          "2026-03-11T13:03:07+01:0",
                          "2026-03-11T13:03:07+1:00",
                          "2026-03-11T13:03:07+01:00:00",
                          "2026-03-11T13:03:07 01:00",
                          "2026-03-11T13:03:07+24:00",
                          "2026-03-11T13:03:07+01:60",
                          "2026-03-11T13:03:07+ab:cd",
                          "2026-03-11T13:03:07Z ",
                          " 2026-03-11T13:03:07Z"}) {
    SCOPED_TRACE(bad);
    sys_seconds secs;
    std::int32_t nanos;
    EXPECT_FALSE(ParseRfc3339(bad, secs, nanos));
    SystemTime t;
    EXPECT_FALSE(ParseRfc3339(bad, t));
  }
}

TEST(ParseRfc3339, SystemTimeHoldsOnlyItsRange) {
  SystemTime t;
  int offset = 0;
  ASSERT_TRUE(ParseRfc3339("2026-03-11T14:03:07.25+01:00", t, &offset));
  EXPECT_EQ(t, SystemTime(seconds(1773234187) + milliseconds(250)));
  EXPECT_EQ(offset, 3600);

  // The two ends of the nanosecond clock, and one nanosecond past each.
  ASSERT_TRUE(ParseRfc3339("2262-04-11T23:47:16.854775807Z", t));
  EXPECT_EQ(t, SystemTime::max());
  ASSERT_TRUE(ParseRfc3339("1677-09-21T00:12:43.145224192Z", t));
  EXPECT_EQ(t, SystemTime::min());
  ASSERT_TRUE(ParseRfc3339("1677-09-21T01:12:43.145224192+01:00", t));
  EXPECT_EQ(t, SystemTime::min());
  for (const char* out : {"2262-04-11T23:47:16.854775808Z", "1677-09-21T00:12:43.145224191Z",
                          "2262-04-12T00:47:16.854775808+01:00", "0001-01-01T00:00:00Z",
                          "9999-12-31T23:59:59Z", "0000-01-01T00:00:00Z"}) {
    SCOPED_TRACE(out);
    EXPECT_FALSE(ParseRfc3339(out, t));
  }
}

TEST_F(TimeFormat, WallTimeHoldsEveryRfc3339Year) {
  // Read and written back to the nanosecond, within the nanosecond clock's range
  // and far outside it.
  for (const char* text :
       {"0000-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "1677-09-21T00:12:43.145224191Z",
        "1970-01-01T00:00:00.000000001Z", "2262-04-11T23:47:16.854775808Z", "2263-01-01T00:00:00Z",
        "2263-06-30T12:34:56.000000001Z", "9999-12-31T23:59:59.999999999Z"}) {
    SCOPED_TRACE(text);
    WallTime t;
    ASSERT_TRUE(ParseRfc3339(text, t));
    EXPECT_EQ(Rfc3339Nano(t, Zone::UTC), text);
  }
  WallTime t;
  ASSERT_TRUE(ParseRfc3339("2263-07-01T00:00:00.25Z", t));
  EXPECT_EQ(Rfc3339Nano(t, Zone::Local), "2263-07-01T02:00:00.25+02:00");
  EXPECT_EQ(Rfc3339(t, Zone::Local), "2263-07-01T02:00:00+02:00");
  EXPECT_FALSE(t.ToSystem());
  WallTime earlier;
  ASSERT_TRUE(ParseRfc3339("2263-06-30T23:59:59.5Z", earlier));
  EXPECT_LT(earlier, t);
  EXPECT_EQ(t - earlier, milliseconds(750));

  // SystemTime to WallTime and back, at the clock's ends and around the epoch.
  for (SystemTime s : {SystemTime::min(), SystemTime::max(), SystemTime(nanoseconds(-1)),
                       SystemTime(), SystemTime(seconds(1773234187) + nanoseconds(5))}) {
    const WallTime w = s;
    EXPECT_GE(w.nanos, 0);
    EXPECT_LT(w.nanos, 1'000'000'000);
    EXPECT_EQ(w.ToSystem(), s);
  }
  EXPECT_EQ(WallTime(SystemTime(nanoseconds(-1))), WallTime(sys_seconds(seconds(-1)), 999'999'999));
  EXPECT_EQ(WallTime{}, WallTime(SystemTime{}));
}

TEST(Duration, FormatsAsGo) {
  struct Case {
    nanoseconds d;
    const char* text;
  } cases[] = {
      {seconds(60), "1m0s"},
      {seconds(30), "30s"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(250), "250ms"},
      {nanoseconds(0), "0s"},
      {hours(2) + seconds(3), "2h0m3s"},
      {microseconds(3), "3\xC2\xB5s"},
      {nanoseconds(5), "5ns"},
      {seconds(-2), "-2s"},
      // The ends of the range, exact to the nanosecond.
      {nanoseconds::max(), "2562047h47m16.854775807s"},
      {nanoseconds::min(), "-2562047h47m16.854775808s"},
      {hours(2'000'000) + nanoseconds(1), "2000000h0m0.000000001s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatDuration(c.d), c.text);
    nanoseconds back;
    ASSERT_TRUE(ParseDuration(c.text, back));
    EXPECT_EQ(back, c.d);
  }
  nanoseconds d;
  EXPECT_TRUE(ParseDuration("1h30m", d));
  EXPECT_EQ(d, minutes(90));
  EXPECT_TRUE(ParseDuration("9223372036854775807ns", d));
  EXPECT_EQ(d, nanoseconds::max());
  EXPECT_TRUE(ParseDuration(".5s", d));
  EXPECT_EQ(d, milliseconds(500));
  for (const char* bad : {"", "30", "s", "1x", "1.s5", ".s", "2562047h47m16.854775808s",
                          "9223372036854775808ns", "99999999999999999999ns", "-+1s"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseDuration(bad, d));
  }
}

}  // namespace
}  // namespace tamo
