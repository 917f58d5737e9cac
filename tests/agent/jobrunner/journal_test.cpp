#include "agent/jobrunner/journal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "support/files.h"
#include "support/result_matchers.h"

namespace tamo::jobrunner {
namespace {

using tamo::testing::HasError;
using tamo::testing::ReadFile;

namespace fs = std::filesystem;
using namespace std::chrono;

SystemTime utc(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss);
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    dir_ = fs::temp_directory_path() /
           ("journal_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    base_ = dir_ / "journal";
    auto j = Journal::NewJournal(base_.string());
    ASSERT_TRUE(j.has_value());
    journal_ = std::move(*j);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static PipelineSignal exampleSignal() {
    PipelineSignal s;
    s.EpicNumber = 4;
    s.ChildNumber = 12;
    s.PRNumber = 34;
    s.RepoOwner = "fendrel";
    s.RepoName = "tamo";
    s.PRState = "MERGED";
    s.CheckStatus = "SUCCESS";
    s.Mergeable = "UNKNOWN";
    return s;
  }
  static ActionResult exampleResult() {
    ActionResult r;
    r.Action = "tick_parent";
    r.Success = true;
    // Fractions are dropped: of the second in "ts", of the millisecond in "duration_ms".
    r.Timestamp = utc(2026, 3, 1, 9, 5, 7) + milliseconds(999);
    r.Duration = microseconds(412'999);
    r.Cycle = 17;
    return r;
  }

  fs::path dir_, base_;
  std::unique_ptr<Journal> journal_;
};

TEST_F(JournalTest, WritesTheExampleLineIntoANewTree) {
  PipelineSignal s = exampleSignal();
  ActionResult r = exampleResult();
  ASSERT_FALSE(journal_->Append(&s, &r));

  const fs::path file = base_ / "fendrel" / "tamo" / "2026-03-01.jsonl";
  EXPECT_EQ(ReadFile(file),
            "{\"ts\":\"2026-03-01T09:05:07Z\",\"epic\":4,\"child\":12,\"pr\":34,\"repo\":\"fendrel/"
            "tamo\",\"action\":\"tick_parent\",\"signals\":{\"pr_state\":\"MERGED\",\"is_draft\":"
            "false,\"check_status\":\"SUCCESS\",\"mergeable\":\"UNKNOWN\",\"threads_total\":0,"
            "\"threads_resolved\":0},\"result\":{\"success\":true,\"duration_ms\":412},\"cycle\":"
            "17}\n");
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(base_ / "fendrel").permissions(), fs::perms(0755));

  // A second action the same day is appended to the same file.
  r.Success = false;
  r.Error = "merge <failed> & more";
  r.Duration = nanoseconds(1'999'900);
  ASSERT_FALSE(journal_->Append(&s, &r));
  std::string content = ReadFile(file);
  auto second = content.substr(content.find('\n') + 1);
  EXPECT_NE(second.find("\"result\":{\"success\":false,\"error\":\"merge \\u003cfailed\\u003e "
                        "\\u0026 more\",\"duration_ms\":1},\"cycle\":17}\n"),
            std::string::npos)
      << second;
}

TEST_F(JournalTest, FilesActionsByTheirOwnUtcDay) {
  PipelineSignal s = exampleSignal();
  ActionResult r = exampleResult();
  r.Timestamp = utc(2026, 2, 28, 23, 59, 59);
  ASSERT_FALSE(journal_->Append(&s, &r));
  r.Timestamp = utc(2026, 3, 1, 0, 0, 1);
  ASSERT_FALSE(journal_->Append(&s, &r));

  const fs::path d = base_ / "fendrel" / "tamo";
  std::string a = ReadFile(d / "2026-02-28.jsonl");
  std::string b = ReadFile(d / "2026-03-01.jsonl");
  EXPECT_NE(a.find("\"ts\":\"2026-02-28T23:59:59Z\""), std::string::npos) << a;
  EXPECT_NE(b.find("\"ts\":\"2026-03-01T00:00:01Z\""), std::string::npos) << b;
  EXPECT_EQ(std::count(a.begin(), a.end(), '\n'), 1);
  EXPECT_EQ(std::count(b.begin(), b.end(), '\n'), 1);
}

TEST_F(JournalTest, RefusesBadRepositoryNamesBeforeTouchingTheDisk) {
  const std::string comp = "journal.sanitizePathComponent: ";
  struct Case {
    std::string owner, name, want;
  } cases[] = {
      {"   ", "tamo",
       "journal.Append: invalid repo owner: " + comp + "invalid path component: \"   \""},
      {"", "tamo", "journal.Append: invalid repo owner: " + comp + "invalid path component: \"\""},
      {"\xc2\xa0", "tamo",
       "journal.Append: invalid repo owner: " + comp + "invalid path component: \"\\u00a0\""},
      {"fendrel", "my repo",
       "journal.Append: invalid repo name: " + comp +
           "path component contains invalid characters: \"my repo\""},
      {"fendrel", ".hidden",
       "journal.Append: invalid repo name: " + comp +
           "path component contains invalid characters: \".hidden\""},
      {"fendrel", "-x",
       "journal.Append: invalid repo name: " + comp +
           "path component contains invalid characters: \"-x\""},
      {"fendrel", "..",
       "journal.Append: invalid repo name: " + comp + "invalid path component: \"..\""},
      {"fendrel", "a/b",
       "journal.Append: invalid repo name: " + comp +
           "path component contains directory separator: \"a/b\""},
      {"fendrel", "a\\b",
       "journal.Append: invalid repo name: " + comp +
           "path component contains directory separator: \"a\\\\b\""},
      {"o\n", "tamo",
       "journal.Append: invalid repo owner: " + comp +
           "path component contains invalid characters: \"o\\n\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.owner + "/" + c.name);
    PipelineSignal s = exampleSignal();
    s.RepoOwner = c.owner;
    s.RepoName = c.name;
    ActionResult r = exampleResult();
    Error e = journal_->Append(&s, &r);
    EXPECT_EQ(e.Text(), c.want);
    EXPECT_TRUE(e.Unwrap()) << "cause must stay reachable";
    EXPECT_FALSE(fs::exists(base_));
  }
}

TEST_F(JournalTest, ReportsMissingArgumentsAndFileSystemFailures) {
  PipelineSignal s = exampleSignal();
  ActionResult r = exampleResult();
  EXPECT_EQ(journal_->Append(nullptr, &r).Text(), "journal.Append: signal is required");
  EXPECT_EQ(journal_->Append(&s, nullptr).Text(), "journal.Append: result is required");
  EXPECT_THAT(Journal::NewJournal(""), HasError("journal.NewJournal: base directory is required"));

  // The base directory is a plain file: directory creation fails with the cause kept.
  fs::create_directories(dir_);
  std::ofstream(base_.string()) << "x";
  Error e = journal_->Append(&s, &r);
  EXPECT_EQ(e.Text(),
            "journal.Append: create directory: mkdir " + base_.string() + ": not a directory");
  EXPECT_EQ(ErrnoOf(e), ENOTDIR);
}

TEST_F(JournalTest, ConcurrentAppendsGiveWholeLines) {
  constexpr int kThreads = 8, kEach = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        PipelineSignal s = exampleSignal();
        s.ChildNumber = t;
        ActionResult r = exampleResult();
        r.Cycle = i;
        r.Error = std::string(static_cast<size_t>((i * 97 + t * 13) % 9000), 'e');
        EXPECT_FALSE(journal_->Append(&s, &r));
      }
    });
  }
  for (auto& th : threads) th.join();

  std::ifstream in(base_ / "fendrel" / "tamo" / "2026-03-01.jsonl");
  std::string line;
  std::vector<int> perThread(kThreads);
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    auto v = json::Parse(line);
    ASSERT_TRUE(v.has_value()) << line.substr(0, 200);
    perThread[v->as_object().at("child").as_int64()]++;
  }
  EXPECT_EQ(lines, kThreads * kEach);
  for (int n : perThread) EXPECT_EQ(n, kEach);
}

// A file size limit stands in for a full disk: a write that crosses it stores
// part of the line and the next write fails, exactly as ENOSPC does.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  struct rlimit old_ {};
  sighandler_t old_handler_{};
};

TEST_F(JournalTest, AFailedWriteLeavesNoPartOfTheLineAndTheLineIsWrittenLater) {
  PipelineSignal s = exampleSignal();
  ActionResult first = exampleResult();
  ASSERT_FALSE(journal_->Append(&s, &first));
  const fs::path file = base_ / "fendrel" / "tamo" / "2026-03-01.jsonl";
  const std::string before = ReadFile(file);

  ActionResult second = exampleResult(), third = exampleResult();
  second.Cycle = 18;
  third.Cycle = 19;
  {
    FileSizeLimit full(before.size() + 40);
    Error e = journal_->Append(&s, &second);
    EXPECT_EQ(ErrnoOf(e), EFBIG) << e.Text();
    EXPECT_EQ(ReadFile(file), before) << "the part that fitted is cut off again";
    EXPECT_EQ(journal_->Err().Text(), e.Text());
    EXPECT_TRUE(journal_->Append(&s, &third)) << "still full";
    EXPECT_TRUE(journal_->Retry());
    EXPECT_EQ(ReadFile(file), before);
    EXPECT_EQ(journal_->Unwritten(),
              (std::vector<std::string>{journalLine(s, second), journalLine(s, third)}));
  }
  EXPECT_FALSE(journal_->Retry());
  EXPECT_FALSE(journal_->Err());
  EXPECT_TRUE(journal_->Unwritten().empty());
  EXPECT_EQ(ReadFile(file), before + journalLine(s, second) + journalLine(s, third));
  ASSERT_FALSE(journal_->Append(&s, &first));
  EXPECT_EQ(ReadFile(file),
            before + journalLine(s, second) + journalLine(s, third) + journalLine(s, first));
}

}  // namespace
}  // namespace tamo::jobrunner
