#include "process/pid_file.h"
#include "support/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tamo::process {
namespace {

using tamo::testing::ReadFile;

namespace fs = std::filesystem;

void writeAll(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }

class PIDFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tamo-pidfile-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// The PID of a process that has exited and been reaped.
pid_t exitedPid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

TEST_F(PIDFileTest, ContentDecidesWhetherAcquireSucceeds) {
  const std::string self = std::to_string(getpid());
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  struct Case {
    std::string name;
    std::string content;
    std::string error;  // empty: acquired
  } cases[] = {
      {"exited process", std::to_string(exitedPid()), ""},
      {"not a number", "garbage\n", ""},
      {"zero", "0", ""},
      {"negative", "-1", ""},
      {"empty", "", ""},
      {"out of range", "99999999999", ""},
      {"this process", self, "another instance is running (PID " + self + ")"},
      {"this process with spaces and a line end", "  " + self + " \n",
       "another instance is running (PID " + self + ")"},
      {"another live process", std::to_string(child),
       "another instance is running (PID " + std::to_string(child) + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path path = dir_ / "app.pid";
    writeAll(path, c.content);
    PIDFile pf(path.string());
    Error err = pf.Acquire();
    if (c.error.empty()) {
      EXPECT_TRUE(err.Ok()) << err.Text();
      EXPECT_EQ(ReadFile(path), self);  // no sign, no zeros, no line end
      EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
                fs::perms(0644) & ~fs::perms(umask(umask(0))));
    } else {
      EXPECT_EQ(err.Text(), c.error);
      EXPECT_EQ(ReadFile(path), c.content);  // left untouched
    }
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

// A live process running /bin/sleep, with `argv0` as its first argument.
pid_t spawnSleep(const char* argv0) {
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sleep", argv0, "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

TEST_F(PIDFileTest, OnlyAnInstanceOfThisProgramBlocks) {
  const std::string self = std::to_string(getpid());
  pid_t unrelated = spawnSleep("sleep");
  pid_t named = spawnSleep("/opt/tamo/bin/tamo-ide");
  auto exe = [](pid_t p) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(p) + "/exe", ec);
  };
  // Both have exec'd once their executable link names sleep.
  for (pid_t p : {unrelated, named})
    for (int i = 0; i < 5000 && exe(p).filename() != "sleep"; ++i) usleep(1000);
  struct Case {
    std::string name;
    pid_t pid;
    bool blocks;
  } cases[] = {
      {"unrelated live process", unrelated, false},
      {"process named tamo-ide", named, true},
      {"init", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.pid == 1 && exe(1) == exe(getpid()))
      continue;  // a container whose first process is this test
    fs::path path = dir_ / "app.pid";
    const std::string content = std::to_string(c.pid) + "\n";
    writeAll(path, content);
    Error err = PIDFile(path.string()).Acquire();
    if (c.blocks) {
      EXPECT_EQ(err.Text(), "another instance is running (PID " + std::to_string(c.pid) + ")");
      EXPECT_EQ(ReadFile(path), content);
    } else {
      EXPECT_TRUE(err.Ok()) << err.Text();
      EXPECT_EQ(ReadFile(path), self);
    }
  }
  for (pid_t p : {unrelated, named}) {
    kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
  }
}

TEST_F(PIDFileTest, CreatesMissingDirectoriesAndReleases) {
  fs::path path = dir_ / "a" / "b" / "app.pid";
  PIDFile pf(path.string());
  ASSERT_TRUE(pf.Acquire().Ok());
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b"));
  EXPECT_TRUE(pf.Release().Ok());
  EXPECT_FALSE(fs::exists(path));
  // A second release reports the missing file unchanged.
  Error again = pf.Release();
  EXPECT_TRUE(Is(again, ErrNotExist()));
  EXPECT_EQ(again.Text(), "remove " + path.string() + ": no such file or directory");
}

TEST_F(PIDFileTest, BareFileNameCreatesNoDirectory) {
  fs::path old = fs::current_path();
  fs::current_path(dir_);
  PIDFile pf("bare.pid");
  Error err = pf.Acquire();
  fs::current_path(old);
  ASSERT_TRUE(err.Ok()) << err.Text();
  EXPECT_EQ(ReadFile(dir_ / "bare.pid"), std::to_string(getpid()));
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) entries++;
  EXPECT_EQ(entries, 1);
}

TEST_F(PIDFileTest, FailureTexts) {
  writeAll(dir_ / "file", "x");
  fs::create_directory(dir_ / "dir");
  struct Case {
    fs::path path;
    std::string error;
  } cases[] = {
      {dir_ / "file" / "app.pid",
       "failed to create PID directory: mkdir " + (dir_ / "file").string() + ": not a directory"},
      {dir_ / "dir",
       "failed to write PID file: open " + (dir_ / "dir").string() + ": is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(PIDFile(c.path.string()).Acquire().Text(), c.error);
  }
}

}  // namespace
}  // namespace tamo::process
