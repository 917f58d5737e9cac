#include "ws/message.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "support/time_zone.h"

namespace tamo::ws {
namespace {

SystemTime at(long long secs, long long nanos) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

TEST(MessageEncode, MemberOrderAndOmittedMembers) {
  const SystemTime t = at(1'700'000'000, 120'000'000);
  const std::string ts = Rfc3339Nano(t, Zone::Local);
  struct Case {
    Message m;
    std::string want;
  } cases[] = {
      {{"pong", "", "", std::nullopt, t}, R"({"type":"pong","timestamp":")" + ts + R"("})"},
      {{"error", "", "", json::Value(""), t},
       R"({"type":"error","data":"","timestamp":")" + ts + R"("})"},
      {{"process_output", "process:7", "7", json::Value("a<b>&\nc"), t},
       R"({"type":"process_output","channel":"process:7","processId":"7",)"
       R"("data":"a\u003cb\u003e\u0026\nc","timestamp":")" +
           ts + R"("})"},
      {{"event", "", "", json::Value(nullptr), t},
       R"({"type":"event","data":null,"timestamp":")" + ts + R"("})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = Encode(c.m);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(got->find('\n'), std::string::npos);
  }
}

TEST(MessageEncode, TimestampIsLocalRfc3339WithTrimmedFraction) {
  Message m{"pong", "", "", std::nullopt, at(1'700'000'000, 120'000'000)};
  auto got = Encode(m);
  ASSERT_TRUE(got.has_value());
  std::smatch sm;
  ASSERT_TRUE(std::regex_search(*got, sm, std::regex(R"re("timestamp":"([^"]+)")re")));
  EXPECT_TRUE(std::regex_match(
      sm[1].str(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.12(Z|[+-]\d\d:\d\d))")))
      << sm[1];
  // The text reads back as the same instant.
  auto back = Decode(*got);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->Timestamp, m.Timestamp);
}

TEST(MessageEncode, NumbersJsonCannotHoldFail) {
  Message m{"event", "", "", json::Value(json::Object{{"x", std::nan("")}}), {}};
  auto got = Encode(m);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "json: unsupported value: NaN");
}

TEST(MessageDecode, Cases) {
  struct Case {
    std::string text;
    bool ok;
    std::string type;
    std::optional<std::string> data;  // string data expected
  } cases[] = {
      {R"({"type":"subscribe","data":"process:1"})", true, "subscribe", "process:1"},
      {R"({"TYPE":"subscribe","Data":"x","extra":[1]})", true, "subscribe", "x"},
      {R"({"type":"ping","timestamp":"2024-02-29T10:00:00.5+01:00"})", true, "ping", {}},
      {R"({"type":"ping","timestamp":null})", true, "ping", {}},
      {R"({"type":"ping","timestamp":"yesterday"})", false, "", {}},
      {R"({"type":"ping","timestamp":"2023-02-29T10:00:00Z"})", false, "", {}},
      // Any year RFC 3339 can write, beyond the nanosecond clock's 1678 to 2262.
      {R"({"type":"ping","timestamp":"0001-01-01T00:00:00Z"})", true, "ping", {}},
      {R"({"type":"ping","timestamp":"9999-12-31T23:59:59.999999999Z"})", true, "ping", {}},
      {R"({"type":"ping","timestamp":12})", false, "", {}},
      {R"({"type":7})", false, "", {}},
      {R"({"type":"subscribe","channel":5})", false, "", {}},
      {R"([1,2])", false, "", {}},
      {R"({"type":"ping"} x)", false, "", {}},
      {R"(not json)", false, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = Decode(c.text);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got->Type, c.type);
    if (c.data) {
      ASSERT_TRUE(got->Data && got->Data->is_string());
      EXPECT_EQ(got->Data->get_string(), *c.data);
    }
  }
}

// The local zone is the one the timestamp is written in.
class MessageInZone : public ::testing::Test {
 protected:
  void use(const char* tz) { zone_.Use(tz); }
  tamo::testing::ScopedTimeZone zone_;
};

TEST_F(MessageInZone, TimestampsPastTheNanosecondClockRoundTrip) {
  use("UTC0");
  for (std::string text : {R"({"type":"ping","timestamp":"2263-01-01T00:00:00Z"})",
                           R"({"type":"ping","timestamp":"9999-12-31T23:59:59.999999999Z"})",
                           R"({"type":"ping","timestamp":"0000-01-01T00:00:00.5Z"})"}) {
    SCOPED_TRACE(text);
    auto m = Decode(text);
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    auto back = Encode(*m);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, text);
  }

  // In a zone east of UTC the last instants are in the year 10000, which RFC
  // 3339 cannot write.
  use("CET-1");
  auto m = Decode(R"({"type":"ping","timestamp":"2263-01-01T00:00:00Z"})");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(Encode(*m).value_or(""), R"({"type":"ping","timestamp":"2263-01-01T01:00:00+01:00"})");
  m = Decode(R"({"type":"ping","timestamp":"9999-12-31T23:59:59Z"})");
  ASSERT_TRUE(m.has_value());
  auto late = Encode(*m);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Text(),
            "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside "
            "of range [0,9999]");
}

}  // namespace
}  // namespace tamo::ws
