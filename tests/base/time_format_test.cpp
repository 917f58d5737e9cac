#include "base/time_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace tamo {
namespace {

using namespace std::chrono;

class TimeFormat : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? tz : "";
    had_ = tz != nullptr;
    setenv("TZ", "Europe/Paris", 1);
    tzset();
  }
  void TearDown() override {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::string saved_;
  bool had_ = false;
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

TEST(Duration, FormatsAsGo) {
  struct Case {
    nanoseconds d;
    const char* text;
  } cases[] = {
      {seconds(60), "1m0s"},           {seconds(30), "30s"},    {milliseconds(1500), "1.5s"},
      {milliseconds(250), "250ms"},    {nanoseconds(0), "0s"},  {hours(2) + seconds(3), "2h0m3s"},
      {microseconds(3), "3\xC2\xB5s"}, {nanoseconds(5), "5ns"}, {seconds(-2), "-2s"},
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
  for (const char* bad : {"", "30", "s", "1x", "1.s5"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseDuration(bad, d));
  }
}

}  // namespace
}  // namespace tamo
