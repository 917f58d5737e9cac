#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "agent/lifecycle/client.h"
#include "agent/lifecycle/types.h"

namespace tamo::agentic {
namespace {

TEST(EscapeSegment, KeepsOnlyTheSegmentCharacters) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a/b", "a%2Fb"},
      {"my plan", "my%20plan"},
      {"AZaz09-_.~$&+:=@", "AZaz09-_.~$&+:=@"},
      {";,?#%\"'", "%3B%2C%3F%23%25%22%27"},
      {"\xc3\xa9\x01", "%C3%A9%01"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeSegment(c.in), c.want) << c.in;
}

TEST(EncodeQuery, SortsKeysAndFormEncodes) {
  EXPECT_EQ(EncodeQuery({{"status", "pending"}, {"labels", "docs,ui"}, {"limit", "5"}}),
            "labels=docs%2Cui&limit=5&status=pending");
  EXPECT_EQ(EncodeQuery({{"project", "a b/c~"}}), "project=a+b%2Fc~");
  EXPECT_EQ(EncodeQuery({}), "");
}

TEST(Timestamp, RoundTripsItsText) {
  for (std::string text : {"2026-03-11T13:02:40.5Z", "2026-03-11T14:02:40+01:00",
                           "1999-12-31T23:59:59.123456789-05:30", "0001-01-01T00:00:00Z"}) {
    Timestamp t;
    ASSERT_TRUE(ParseTimestamp(text, t)) << text;
    EXPECT_EQ(FormatTimestamp(t), text);
  }
  Timestamp a, b;
  ASSERT_TRUE(ParseTimestamp("2026-03-11T14:02:40+01:00", a));
  ASSERT_TRUE(ParseTimestamp("2026-03-11T13:02:40Z", b));
  EXPECT_EQ(a.seconds, b.seconds);
  EXPECT_EQ(FormatTimestamp(Timestamp{}), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Timestamp{}.IsZero());
  EXPECT_EQ(FormatTimestamp(
                Timestamp::FromSystem(std::chrono::sys_days{std::chrono::year{2026} / 3 / 11} +
                                      std::chrono::milliseconds(1500))),
            "2026-03-11T00:00:01.5Z");
}

TEST(Timestamp, RefusesTextThatIsNotRfc3339) {
  for (std::string text : {"", "x", "2026-03-11 13:02:40Z", "2026-02-30T00:00:00Z",
                           "2026-03-11T24:00:00Z", "2026-03-11T13:02:40", "2026-03-11T13:02:40.Z",
                           "2026-03-11T13:02:40+0100", "2026-03-11T13:02:40z"}) {
    Timestamp t;
    EXPECT_FALSE(ParseTimestamp(text, t)) << text;
  }
}

TEST(Records, OmitEmptyMembersAndKeepMemberOrder) {
  RecallRequest recall;
  recall.Query = "q";
  recall.MinConfidence = 0;
  EXPECT_EQ(json::Write(ToJSON(recall)), R"({"query":"q","min_confidence":0})");

  RememberRequest remember{"c", "fact", "p", "a1", {"x"}, 0.85, "old", "cli"};
  EXPECT_EQ(json::Write(ToJSON(remember)),
            R"({"content":"c","type":"fact","project":"p","agent_id":"a1","tags":["x"],)"
            R"("confidence":0.85,"supersedes_id":"old","source":"cli"})");

  Task task;
  auto v = ToJSON(task);
  ASSERT_TRUE(v);
  EXPECT_EQ(json::Write(*v),
            R"({"id":"","title":"","description":"","priority":"","status":"",)"
            R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})");

  EXPECT_EQ(json::Write(ToJSON(TaskResult{})), R"({"success":false})");
  EXPECT_EQ(json::Write(ToJSON(TaskUpdate{})), "{}");
}

TEST(Records, TimestampsOutsideRfc3339AreNotEncoded) {
  Task task;
  task.ClaimedAt = Timestamp{};
  task.ClaimedAt->seconds = std::chrono::sys_days{std::chrono::year{10000} / 1 / 1};
  auto v = ToJSON(task);
  ASSERT_FALSE(v);
  EXPECT_THAT(v.error().Text(), testing::HasSubstr("year outside of range [0,9999]"));
  EXPECT_FALSE(detail::Marshal(json::Value(std::nan(""))));
}

TEST(Records, TaskDecodesTimestampsAndRefusesBadOnes) {
  Task task;
  auto v = json::Parse(
      R"({"ID":"t1","created_at":"2026-03-11T13:02:40.5Z","claimed_at":"2026-03-11T14:00:00+01:00",)"
      R"("labels":["a"],"max_retries":3,"unknown":1})");
  ASSERT_TRUE(v);
  ASSERT_FALSE(Decode(*v, task));
  EXPECT_EQ(task.ID, "t1");
  EXPECT_EQ(FormatTimestamp(task.CreatedAt), "2026-03-11T13:02:40.5Z");
  ASSERT_TRUE(task.ClaimedAt);
  EXPECT_EQ(FormatTimestamp(*task.ClaimedAt), "2026-03-11T14:00:00+01:00");
  EXPECT_FALSE(task.LastAttempt);
  EXPECT_EQ(task.MaxRetries, 3);

  Task bad;
  EXPECT_TRUE(Decode(*json::Parse(R"({"created_at":"yesterday"})"), bad));
  EXPECT_TRUE(Decode(*json::Parse(R"({"created_at":5})"), bad));
}

TEST(Records, PhaseTasksReadFromStringsOrObjects) {
  Phase phase;
  auto v = json::Parse(
      R"({"tasks":["write docs",{"name":"ship","status":"done","notes":"n"},{"name":"only"}]})");
  ASSERT_FALSE(Decode(*v, phase));
  ASSERT_EQ(phase.Tasks.size(), 3u);
  EXPECT_EQ(phase.Tasks[0].Name, "write docs");
  EXPECT_EQ(phase.Tasks[0].Status, "pending");
  EXPECT_EQ(phase.Tasks[1].Name, "ship");
  EXPECT_EQ(phase.Tasks[1].Status, "done");
  EXPECT_EQ(phase.Tasks[1].Notes, "n");
  EXPECT_EQ(phase.Tasks[2].Name, "only");
  EXPECT_EQ(phase.Tasks[2].Status, "");

  Phase bad;
  EXPECT_TRUE(Decode(*json::Parse(R"({"tasks":[7]})"), bad));
}

}  // namespace
}  // namespace tamo::agentic
