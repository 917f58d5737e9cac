#include "log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <regex>
#include <thread>

#include "log/errors.h"
#include "support/stderr_capture.h"

namespace tamo::log {
namespace {

using tamo::testing::StderrCapture;

using namespace std::chrono_literals;

// Collects the lines a logger writes.
struct Sink {
  std::mutex mu;
  std::vector<std::string> lines;
  Writer writer() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
  }
};

const std::regex kTimestamp(R"(^\d\d:\d\d:\d\d )");

// The line without its "HH:MM:SS " prefix, after checking that prefix.
std::string body(const std::string& line) {
  EXPECT_TRUE(std::regex_search(line, kTimestamp)) << line;
  return line.substr(9);
}

class LoggerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Logger> make(Level level = Level::kDebug, std::vector<std::string> redact = {}) {
    return New(Options{level, sink.writer(), std::nullopt, std::move(redact)});
  }
  std::string only() {
    EXPECT_EQ(sink.lines.size(), 1u);
    return sink.lines.empty() ? "" : body(sink.lines.back());
  }
  Sink sink;
};

TEST_F(LoggerTest, LineWithoutPairsEndsAfterTheMessage) {
  make()->Info("poller cycle starting");
  EXPECT_EQ(only(), "[INF] poller cycle starting\n");
}

TEST_F(LoggerTest, ValuesAreRenderedByKind) {
  struct Case {
    const char* name;
    Pairs pairs;
    const char* want;
  } cases[] = {
      {"quoted text", {"msg", "say \"hi\"\nbye"}, R"(m msg="say \"hi\"\nbye")"},
      {"bare numbers and flags",
       {"cycle", 3, "neg", -2, "big", 18446744073709551615ull, "ok", true, "ratio", 0.85},
       "m cycle=3 neg=-2 big=18446744073709551615 ok=true ratio=0.85"},
      {"floats as %v prints them",
       {"a", 1e6, "b", 123456.0, "c", 0.0001, "d", 1e-5},
       "m a=1e+06 b=123456 c=0.0001 d=1e-05"},
      {"durations", {"interval", std::chrono::seconds(60), "t", 250ms}, "m interval=1m0s t=250ms"},
      {"absent values", {"a", nullptr, "b", tamo::Error()}, "m a=<nil> b=<nil>"},
      {"odd list", {"source", "forgejo", "dangling"}, R"(m source="forgejo" dangling=<nil>)"},
      {"non-string key", {7, "x"}, R"(m 7="x")"},
      {"plain error", {"err", NewError("boom")}, "m err=boom"},
  };
  auto logger = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink.lines.clear();
    logger->Info("m", c.pairs);
    EXPECT_EQ(only(), std::string("[INF] ") + c.want + "\n");
  }
}

TEST_F(LoggerTest, RedactionMatchesTheKeyExactly) {
  std::vector<std::string> keys = {"token"};
  auto logger = make(Level::kDebug, keys);
  keys.push_back("user");  // the logger holds its own copy
  logger->Warn("login", "token", "s3cret", "Token", "visible", "user", "bob", "token", 42);
  EXPECT_EQ(only(),
            R"([WRN] login token="[REDACTED]" Token="visible" user="bob" token="[REDACTED]")"
            "\n");
  sink.lines.clear();
  logger->SetRedactKeys({"user"});
  logger->Warn("login", "token", "s3cret", "user", "bob");
  EXPECT_EQ(only(), R"([WRN] login token="s3cret" user="[REDACTED]")"
                    "\n");
}

TEST_F(LoggerTest, ErrorValuesAddOpAndStack) {
  tamo::Error transport = NewError("dial tcp: connection refused");
  tamo::Error listErr = E("forge.ListIssues", "failed to list issues", transport);
  struct Case {
    const char* name;
    Pairs pairs;
    std::string want;
  } cases[] = {
      {"poll failure from the forge",
       {"source", "forgejo", "err", listErr},
       R"(source="forgejo" err=forge.ListIssues: failed to list issues: dial tcp: connection refused op="forge.ListIssues" stack="forge.ListIssues")"},
      {"caller's op and stack win",
       {"op", "mine", "err", listErr, "stack", "s"},
       R"(op="mine" err=forge.ListIssues: failed to list issues: dial tcp: connection refused stack="s")"},
      {"not an operation error", {"err", transport}, "err=dial tcp: connection refused"},
      {"empty op gives only a stack",
       {"err", E("", "outer", E("b", "inner"))},
       R"(err=outer: b: inner stack="b")"},
      {"only the first error adds op",
       {"e1", E("a", "x"), "e2", E("b", "y", E("c", "z"))},
       R"(e1=a: x e2=b: y: c: z op="a" stack="a")"},
  };
  auto logger = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink.lines.clear();
    logger->Error("poll failed", c.pairs);
    EXPECT_EQ(only(), "[ERR] poll failed " + c.want + "\n");
  }
}

TEST_F(LoggerTest, ThresholdDecidesWhatIsWritten) {
  auto logger = make(Level::kInfo);
  struct Case {
    int threshold;
    const char* tags;
  } cases[] = {{4, "DIWE"}, {3, "IWE"}, {2, "WE"}, {1, "E"}, {0, ""}, {-1, ""}, {9, "DIWE"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threshold);
    sink.lines.clear();
    logger->SetLevel(static_cast<Level>(c.threshold));
    EXPECT_EQ(static_cast<int>(logger->Level()), c.threshold);
    logger->Debug("d");
    logger->Info("i");
    logger->Warn("w");
    logger->Error("e");
    std::string got;
    for (const auto& l : sink.lines) got += static_cast<char>(std::toupper(body(l)[1]));
    EXPECT_EQ(got, c.tags);
  }
}

TEST_F(LoggerTest, StyleHooksReplaceTimestampAndTag) {
  auto logger = make();
  logger->StyleTimestamp = [](std::string_view) { return std::string("T"); };
  logger->StyleDebug = [](std::string_view s) { return "<" + std::string(s) + ">"; };
  logger->StyleSecurity = [](std::string_view s) { return "!" + std::string(s); };
  logger->Debug("x", "k", 1);
  logger->Security("y");
  ASSERT_EQ(sink.lines.size(), 2u);
  EXPECT_EQ(sink.lines[0], "T <[DBG]> x k=1\n");
  EXPECT_EQ(sink.lines[1], "T ![SEC] y\n");
}

TEST_F(LoggerTest, OutputCanBeReplaced) {
  auto logger = make();
  Sink other;
  logger->SetOutput(other.writer());
  logger->Info("moved");
  EXPECT_TRUE(sink.lines.empty());
  ASSERT_EQ(other.lines.size(), 1u);
  EXPECT_EQ(body(other.lines[0]), "[INF] moved\n");
}

TEST(LoggerNew, RotationFactoryIsUsedOnlyWithAFileName) {
  Sink given, rotated;
  std::string seen;
  SetRotationWriterFactory([&](const RotationOptions& r) {
    seen = r.filename;
    return rotated.writer();
  });
  New(Options{Level::kInfo, given.writer(), RotationOptions{}, {}})->Info("a");
  New(Options{Level::kInfo, given.writer(), RotationOptions{"app.log", 10, 7, 3, true}, {}})
      ->Info("b");
  SetRotationWriterFactory(nullptr);
  New(Options{Level::kInfo, given.writer(), RotationOptions{"app.log"}, {}})->Info("c");
  EXPECT_EQ(seen, "app.log");
  ASSERT_EQ(given.lines.size(), 2u);
  EXPECT_EQ(body(given.lines[0]), "[INF] a\n");
  EXPECT_EQ(body(given.lines[1]), "[INF] c\n");
  ASSERT_EQ(rotated.lines.size(), 1u);
  EXPECT_EQ(body(rotated.lines[0]), "[INF] b\n");
}

TEST(LoggerNew, MissingOutputMeansStandardError) {
  StderrCapture cap;
  New(Options{})->Info("to stderr", "n", 1);
  SetRotationWriterFactory([](const RotationOptions&) { return Writer(); });
  New(Options{Level::kInfo, nullptr, RotationOptions{"x.log"}, {}})->Warn("factory gave nothing");
  SetRotationWriterFactory(nullptr);
  std::string text = cap.Text();
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d\d:\d\d:\d\d \[INF\] to stderr n=1
\d\d:\d\d:\d\d \[WRN\] factory gave nothing
)"))) << text;
}

TEST(DefaultLogger, InfoLevelOnStandardError) {
  EXPECT_EQ(Default().Level(), Level::kInfo);
  StderrCapture cap;
  Debug("hidden", "k", "v");
  Info("shown", {"source", "forgejo"});
  std::string text = cap.Text();
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d\d:\d\d:\d\d \[INF\] shown source="forgejo"
)"))) << text;
}

TEST(LoggerConcurrency, LinesStayWholeWhileSettingsChange) {
  Sink sink;
  auto logger = New(Options{Level::kDebug, sink.writer(), std::nullopt, {"token"}});
  constexpr int kThreads = 4, kLines = 200;
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    while (!stop) {
      logger->SetRedactKeys({"token"});
      logger->SetLevel(Level::kDebug);
      logger->SetOutput(sink.writer());
      (void)logger->Level();
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i)
        logger->Info("tick", "thread", t, "i", i, "token", "x", "err", E("op", "m"));
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  setter.join();
  ASSERT_EQ(sink.lines.size(), static_cast<size_t>(kThreads * kLines));
  const std::regex whole(
      R"(\d\d:\d\d:\d\d \[INF\] tick thread=\d i=\d+ token="\[REDACTED\]" err=op: m op="op" stack="op"
)");
  for (const auto& l : sink.lines) ASSERT_TRUE(std::regex_match(l, whole)) << l;
}

}  // namespace
}  // namespace tamo::log
