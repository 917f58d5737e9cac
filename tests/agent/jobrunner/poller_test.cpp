#include "agent/jobrunner/poller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "agent/jobrunner/log_capture.h"
#include "base/json.h"
#include "log/errors.h"

namespace tamo::jobrunner {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::LogCapture;
using ::testing::StartsWith;

PipelineSignal sig(int64_t epic, int64_t child, int64_t pr = 0, std::string repo = "tamo") {
  PipelineSignal s;
  s.EpicNumber = epic;
  s.ChildNumber = child;
  s.PRNumber = pr;
  s.RepoOwner = "fendrel";
  s.RepoName = std::move(repo);
  return s;
}

// A source returning fixed signals (or an error) and recording its reports.
class FakeSource : public JobSource {
 public:
  FakeSource(std::string name, std::vector<PipelineSignal> signals)
      : name_(std::move(name)), signals_(std::move(signals)) {}
  std::string Name() const override { return name_; }
  Result<std::vector<PipelineSignal>> Poll(const Context&) override {
    polls++;
    if (poll_error) return Fail(poll_error);
    return signals_;
  }
  Error Report(const Context&, const ActionResult* r) override {
    std::lock_guard lock(mu);
    reports.push_back(*r);
    if (on_report) on_report(*r);
    return report_error;
  }

  std::atomic<int> polls{0};
  Error poll_error, report_error;
  std::function<void(const ActionResult&)> on_report;
  std::mutex mu;
  std::vector<ActionResult> reports;

 private:
  std::string name_;
  std::vector<PipelineSignal> signals_;
};

// A handler matching signals by predicate and answering with a fixed outcome.
class FakeHandler : public JobHandler {
 public:
  FakeHandler(std::string name, std::function<bool(const PipelineSignal&)> match)
      : name_(std::move(name)), match_(std::move(match)) {}
  Result<ActionResult> Execute(const Context&, const PipelineSignal& s) override {
    executed++;
    if (on_execute) on_execute(s);
    if (error) return Fail(error);
    ActionResult r;
    r.Action = name_;
    r.RepoOwner = s.RepoOwner;
    r.RepoName = s.RepoName;
    r.PRNumber = s.PRNumber;
    r.Success = success;
    r.Error = result_error;
    r.Timestamp = SystemTime(std::chrono::seconds(1772355907));  // 2026-03-01T09:05:07Z
    r.Duration = std::chrono::hours(99);  // replaced by the poller's own measurement
    r.EpicNumber = r.ChildNumber = r.Cycle = -1;
    return r;
  }
  bool Match(const PipelineSignal& s) const override { return match_(s); }
  std::string Name() const override { return name_; }

  std::atomic<int> executed{0};
  Error error;
  bool success = true;
  std::string result_error;
  std::function<void(const PipelineSignal&)> on_execute;

 private:
  std::string name_;
  std::function<bool(const PipelineSignal&)> match_;
};

auto always = [](const PipelineSignal&) { return true; };
auto never = [](const PipelineSignal&) { return false; };

class PollerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("poller_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    journal_ = std::move(*Journal::NewJournal(dir_.string()));
  }
  void TearDown() override { fs::remove_all(dir_); }
  size_t journalLines(const std::string& repo = "tamo") {
    std::ifstream in(dir_ / "fendrel" / repo / "2026-03-01.jsonl");
    std::string l;
    size_t n = 0;
    while (std::getline(in, l)) ++n;
    return n;
  }

  fs::path dir_;
  std::unique_ptr<Journal> journal_;
  LogCapture logs_;
};

TEST_F(PollerTest, NoSourcesOnlyCountsTheCycle) {
  Poller p({}, {}, journal_.get(), std::chrono::seconds(0), false);
  EXPECT_EQ(p.Interval(), std::chrono::seconds(60));
  EXPECT_EQ(p.Cycle(), 0);
  EXPECT_FALSE(p.RunOnce(Context::Background()));
  EXPECT_EQ(p.Cycle(), 1);
  EXPECT_THAT(logs_.Lines(), ElementsAre("[INF] poller cycle starting cycle=1"));
}

TEST_F(PollerTest, FirstMatchingHandlerActsAndIsJournalledBeforeReport) {
  FakeSource src("fake", {sig(1, 2, 7), sig(1, 3)});
  FakeHandler skip("skip", never);
  FakeHandler first("first", [](const PipelineSignal& s) { return s.ChildNumber == 2; });
  FakeHandler second("second", always);
  second.success = false;
  second.result_error = "nope";
  FakeHandler third("third", always);
  size_t linesAtReport = 0;
  src.on_report = [&](const ActionResult&) { linesAtReport = journalLines(); };

  Poller p({&src}, {&skip, &first, &second, &third}, journal_.get(), std::chrono::seconds(1),
           false);
  ASSERT_FALSE(p.RunOnce(Context::Background()));

  EXPECT_EQ(first.executed, 1);
  EXPECT_EQ(second.executed, 1);  // child 3 is not matched by "first"
  EXPECT_EQ(third.executed, 0);
  ASSERT_EQ(src.reports.size(), 2u);
  const ActionResult& r = src.reports[0];
  EXPECT_EQ(r.Action, "first");
  EXPECT_EQ(r.Cycle, 1);
  EXPECT_EQ(r.EpicNumber, 1);
  EXPECT_EQ(r.ChildNumber, 2);
  EXPECT_EQ(r.PRNumber, 7);
  EXPECT_LT(r.Duration, std::chrono::seconds(5));
  EXPECT_EQ(src.reports[1].Error, "nope");
  EXPECT_EQ(linesAtReport, 2u);  // the second report saw both lines already journalled

  auto lines = logs_.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[INF] poller cycle starting cycle=1");
  EXPECT_EQ(lines[1], "[INF] polled source source=\"fake\" signals=2");
  EXPECT_THAT(lines[2],
              StartsWith("[INF] handler executed handler=\"first\" action=\"first\" success=true "
                         "duration="));
  EXPECT_THAT(lines[3], StartsWith("[INF] handler executed handler=\"second\" action=\"second\" "
                                   "success=false duration="));
}

TEST_F(PollerTest, UnmatchedSignalOnlyLogsAtDebug) {
  FakeSource src("fake", {sig(4, 12)});
  FakeHandler h("h", never);
  Poller p({&src}, {&h}, journal_.get(), std::chrono::seconds(1), false);
  ASSERT_FALSE(p.RunOnce(Context::Background()));
  EXPECT_THAT(logs_.Lines(), ElementsAre("[INF] poller cycle starting cycle=1",
                                         "[INF] polled source source=\"fake\" signals=1",
                                         "[DBG] no matching handler epic=4 child=12"));
  EXPECT_TRUE(src.reports.empty());
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(PollerTest, DryRunOnlyLogsAndSetDryRunWaitsForTheNextCycle) {
  FakeSource src("fake", {sig(1, 2, 7), sig(1, 3, 8)});
  FakeHandler h("h", always);
  auto p = NewPoller({&src}, {&h}, journal_.get(), std::chrono::seconds(1), true);
  EXPECT_TRUE(p->DryRun());
  ASSERT_FALSE(p->RunOnce(Context::Background()));
  EXPECT_EQ(h.executed, 0);
  EXPECT_TRUE(src.reports.empty());
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_EQ(
      logs_.With("[INF] dry-run"),
      (std::vector<std::string>{"[INF] dry-run: would execute handler=\"h\" epic=1 child=2 pr=7",
                                "[INF] dry-run: would execute handler=\"h\" epic=1 child=3 pr=8"}));

  // Turned off between cycles: the next one executes.
  p->SetDryRun(false);
  ASSERT_FALSE(p->RunOnce(Context::Background()));
  EXPECT_EQ(h.executed, 2);

  // Turned on during a cycle: that cycle keeps executing, the next is dry.
  h.on_execute = [&](const PipelineSignal&) { p->SetDryRun(true); };
  ASSERT_FALSE(p->RunOnce(Context::Background()));
  EXPECT_EQ(h.executed, 4);
  EXPECT_TRUE(p->DryRun());
  ASSERT_FALSE(p->RunOnce(Context::Background()));
  EXPECT_EQ(h.executed, 4);
  EXPECT_EQ(p->Cycle(), 4);
}

TEST_F(PollerTest, FailuresAreLoggedAndTheCycleGoesOn) {
  FakeSource bad("bad", {});
  bad.poll_error = log::E("forge.ListIssues", "failed to list issues", NewError("refused"));
  // Signal 1 fails in the handler, signal 2 cannot be journalled (bad repository
  // name) and its report fails too; signal 3 goes through.
  FakeSource good("good", {sig(1, 1), sig(1, 2, 0, "bad name"), sig(1, 3)});
  good.report_error = NewError("report down");
  FakeHandler failing("failing", [](const PipelineSignal& s) { return s.ChildNumber == 1; });
  failing.error = NewError("boom");
  FakeHandler ok("ok", always);

  Poller p({&bad, &good}, {&failing, &ok}, journal_.get(), std::chrono::seconds(1), false);
  ASSERT_FALSE(p.RunOnce(Context::Background()));

  auto lines = logs_.Lines();
  ASSERT_EQ(lines.size(), 9u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[1],
            "[ERR] poll failed source=\"bad\" err=forge.ListIssues: failed to list issues: refused "
            "op=\"forge.ListIssues\" stack=\"forge.ListIssues\"");
  EXPECT_EQ(lines[2], "[INF] polled source source=\"good\" signals=3");
  EXPECT_EQ(lines[3], "[ERR] handler execution failed handler=\"failing\" epic=1 child=1 err=boom");
  EXPECT_EQ(lines[4],
            "[ERR] journal append failed err=journal.Append: invalid repo name: "
            "journal.sanitizePathComponent: path component contains invalid characters: "
            "\"bad name\"");
  EXPECT_EQ(lines[5], "[ERR] source report failed source=\"good\" err=report down");
  EXPECT_THAT(lines[6], StartsWith("[INF] handler executed handler=\"ok\""));
  EXPECT_EQ(lines[7], "[ERR] source report failed source=\"good\" err=report down");
  EXPECT_THAT(lines[8], StartsWith("[INF] handler executed handler=\"ok\""));

  EXPECT_EQ(good.reports.size(), 2u);  // the failed handler's signal is not reported
  EXPECT_EQ(journalLines(), 1u);
}

TEST_F(PollerTest, CycleDoneHookSeesWhatEachCycleCameTo) {
  FakeSource bad("bad", {});
  bad.poll_error = NewError("refused");
  // Child 1 errs in its handler, child 2's action reports failure, child 3's
  // succeeds, child 4 matches no handler, child 5's handler finds nothing to do.
  FakeSource good("good", {sig(1, 1), sig(1, 2), sig(1, 3), sig(1, 4), sig(1, 5)});
  FakeHandler erring("erring", [](const PipelineSignal& s) { return s.ChildNumber == 1; });
  erring.error = NewError("boom");
  FakeHandler failing("failing", [](const PipelineSignal& s) { return s.ChildNumber == 2; });
  failing.success = false;
  FakeHandler ok("ok", [](const PipelineSignal& s) { return s.ChildNumber == 3; });
  FakeHandler idle("idle", [](const PipelineSignal& s) { return s.ChildNumber == 5; });
  idle.error = ErrNoAction();

  Poller p({&bad, &good}, {&erring, &failing, &ok, &idle}, journal_.get(), std::chrono::seconds(1),
           false);
  std::vector<CycleOutcome> seen;
  p.OnCycleDone([&](const CycleOutcome& o) { seen.push_back(o); });
  ASSERT_FALSE(p.RunOnce(Context::Background()));
  p.SetDryRun(true);
  ASSERT_FALSE(p.RunOnce(Context::Background()));

  ASSERT_EQ(seen.size(), 2u);
  auto fields = [](const CycleOutcome& o) {
    return std::vector<int64_t>{o.Cycle,
                                o.DryRun,
                                static_cast<int64_t>(o.Sources),
                                static_cast<int64_t>(o.FailedSources),
                                static_cast<int64_t>(o.Signals),
                                static_cast<int64_t>(o.Actions),
                                static_cast<int64_t>(o.FailedActions)};
  };
  EXPECT_THAT(fields(seen[0]), ElementsAre(1, false, 2, 1, 5, 3, 2));
  // A dry run counts the actions a handler would take (it cannot know of
  // those that would find nothing to do).
  EXPECT_THAT(fields(seen[1]), ElementsAre(2, true, 2, 1, 5, 4, 0));
}

TEST_F(PollerTest, ConcurrentCyclesGetTheirOwnNumbers) {
  FakeSource src("fake", {sig(1, 2), sig(1, 3)});
  FakeHandler h("h", always);
  auto p = NewPoller({&src}, {&h}, journal_.get(), std::chrono::seconds(1), false);
  constexpr int kEach = 40;
  std::atomic<bool> stop{false};
  std::thread toggler([&] {
    bool v = false;
    while (!stop) {
      p->SetDryRun(v = !v);
      (void)p->Cycle();
      (void)p->DryRun();
      std::this_thread::yield();
    }
  });
  std::thread a([&] {
    for (int i = 0; i < kEach; ++i) EXPECT_FALSE(p->RunOnce(Context::Background()));
  });
  std::thread b([&] {
    for (int i = 0; i < kEach; ++i) EXPECT_FALSE(p->RunOnce(Context::Background()));
  });
  a.join();
  b.join();
  stop = true;
  toggler.join();

  EXPECT_EQ(p->Cycle(), 2 * kEach);
  std::set<std::string> starts;
  for (auto& l : logs_.With("[INF] poller cycle starting")) starts.insert(l);
  EXPECT_EQ(starts.size(), 2u * kEach);
  // Every executed action was journalled and reported exactly once.
  EXPECT_EQ(src.reports.size(), static_cast<size_t>(h.executed.load()));
  EXPECT_EQ(journalLines(), static_cast<size_t>(h.executed.load()));
}

TEST_F(PollerTest, RunCyclesAtOnceThenPerTickUntilCancelled) {
  FakeSource src("fake", {});
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto p = NewPoller({&src}, {}, nullptr, std::chrono::hours(1), false);
  std::thread canceller([&, cancel = cancel] {
    while (src.polls.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  Error e = p->Run(ctx);
  canceller.join();
  EXPECT_TRUE(Is(e, ErrCanceled())) << e.Text();
  EXPECT_EQ(p->Cycle(), 1);  // the first cycle ran at once, no other started

  // With a short interval, further cycles follow on ticks.
  auto [ctx2, cancel2] = Context::Background().WithCancel();
  auto fast = NewPoller({&src}, {}, nullptr, std::chrono::milliseconds(5), false);
  std::thread stopper([&, cancel2 = cancel2] {
    while (fast->Cycle() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cancel2();
  });
  e = fast->Run(ctx2);
  stopper.join();
  EXPECT_TRUE(Is(e, ErrCanceled()));
  EXPECT_GE(fast->Cycle(), 4);
}

TEST_F(PollerTest, ACycleAskedForDuringAnotherWaitsForItThenRunsItsOwn) {
  // The first poll blocks until released; every poll records its cycle's span.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> inside{0}, most{0};
  class Gate : public FakeSource {
   public:
    using FakeSource::FakeSource;
    std::function<void()> during;
    Result<std::vector<PipelineSignal>> Poll(const Context& ctx) override {
      during();
      return FakeSource::Poll(ctx);
    }
  } src("gate", {sig(1, 2)});
  src.during = [&] {
    most = std::max(most.load(), ++inside);
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  };
  FakeHandler h("h", always);
  h.on_execute = [&](const PipelineSignal&) { --inside; };
  auto p = NewPoller({&src}, {&h}, journal_.get(), std::chrono::seconds(1), false);

  std::thread first([&] { EXPECT_FALSE(p->RunOnce(Context::Background())); });
  while (inside.load() == 0) std::this_thread::yield();
  std::atomic<bool> second_done{false};
  std::thread second([&] {
    EXPECT_FALSE(p->RunOnce(Context::Background()));
    second_done = true;
  });
  // A waiting cycle that is cancelled gives up without running.
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread third([&, ctx = ctx] { EXPECT_TRUE(Is(p->RunOnce(ctx), ErrCanceled())); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  cancel();
  third.join();
  EXPECT_EQ(p->Cycle(), 1) << "the waiting cycles have not started";
  EXPECT_FALSE(second_done);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  first.join();
  second.join();
  EXPECT_EQ(p->Cycle(), 2);
  EXPECT_EQ(src.polls.load(), 2);
  EXPECT_EQ(most.load(), 1) << "the two cycles overlapped";
  ASSERT_EQ(src.reports.size(), 2u);
  EXPECT_EQ(src.reports[0].Cycle, 1);
  EXPECT_EQ(src.reports[1].Cycle, 2);
}

TEST_F(PollerTest, NothingIsDoneWhileTheJournalCannotBeWrittenAndNothingIsLost) {
  FakeSource src("fake", {sig(1, 2), sig(1, 3)});
  FakeHandler h("h", always);
  auto p = NewPoller({&src}, {&h}, journal_.get(), std::chrono::seconds(1), false);
  // The journal's directory cannot be made: a file stands in its way.
  std::ofstream(dir_.string()) << "in the way";

  ASSERT_FALSE(p->RunOnce(Context::Background()));
  EXPECT_EQ(h.executed, 1) << "the second signal waits for the journal";
  EXPECT_TRUE(src.reports.empty()) << "the report waits for the journal too";
  ASSERT_FALSE(p->RunOnce(Context::Background()));
  ASSERT_FALSE(p->RunOnce(Context::Background()));
  EXPECT_EQ(src.polls.load(), 1) << "no poll while the journal fails";
  EXPECT_EQ(h.executed, 1);
  EXPECT_EQ(logs_.With("[ERR] journal cannot be written").size(), 1u);

  fs::remove(dir_);
  ASSERT_FALSE(p->RunOnce(Context::Background()));
  EXPECT_EQ(logs_.With("[INF] journal written again, actions resume").size(), 1u);
  EXPECT_EQ(h.executed, 3);
  ASSERT_EQ(src.reports.size(), 3u);
  EXPECT_EQ(src.reports[0].Cycle, 1);
  EXPECT_EQ(src.reports[0].ChildNumber, 2);
  EXPECT_EQ(src.reports[1].Cycle, 4);
  EXPECT_EQ(src.reports[2].Cycle, 4);
  std::ifstream in(dir_ / "fendrel" / "tamo" / "2026-03-01.jsonl");
  std::vector<std::string> entries;
  for (std::string l; std::getline(in, l);) {
    auto v = json::Parse(l);
    ASSERT_TRUE(v) << l;
    entries.push_back(std::to_string(v->at("cycle").as_int64()) + "/" +
                      std::to_string(v->at("child").as_int64()));
  }
  EXPECT_THAT(entries, ElementsAre("1/2", "4/2", "4/3"));
}

}  // namespace
}  // namespace tamo::jobrunner
