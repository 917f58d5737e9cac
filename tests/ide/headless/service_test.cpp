// Runs the real tamo-ide binary headless the way systemd runs a notify
// service: with a notification socket of the test's own, and checks what it
// reports there, and that headless mode maps none of the desktop toolkit.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "net/http_client.h"
#include "support/files.h"
#include "support/forge_sim/forge_sim.h"
#include "support/program/program.h"

namespace tamo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Program;
using testing::ReadFile;
namespace fs = std::filesystem;

// A datagram socket in the role of systemd's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  bool Ok() const { return ok_; }
  const fs::path& Path() const { return path_; }

  // Receives messages until one equals or starts with `prefix`; false after
  // `timeout`. Every message received is kept in Messages().
  bool WaitFor(const std::string& prefix, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      messages_.emplace_back(buf, static_cast<size_t>(n));
      if (messages_.back().starts_with(prefix)) return true;
    }
  }
  const std::vector<std::string>& Messages() const { return messages_; }

 private:
  fs::path path_;
  int fd_ = -1;
  bool ok_ = false;
  std::vector<std::string> messages_;
};

int HttpStatus(const std::string& url) {
  net::HttpClient client({.timeout = 5s});
  net::ClientRequest req;
  req.url = url;
  auto r = client.Do(Context::Background(), req);
  return r ? r->status : 0;
}

// The index of the first message that starts with `prefix`, or -1.
long IndexOf(const std::vector<std::string>& msgs, const std::string& prefix) {
  auto it = std::find_if(msgs.begin(), msgs.end(),
                         [&](const std::string& m) { return m.starts_with(prefix); });
  return it == msgs.end() ? -1 : it - msgs.begin();
}

class HeadlessService : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("tamo-svc-" + std::to_string(getpid()));
    fs::create_directories(home_);
    // An epic with one child whose pull request is merged: one action, tick_parent.
    sim_.AddRepo({.owner = "demo", .name = "app"});
    forgesim::Issue epic;
    epic.title = "Epic";
    epic.labels = {"epic"};
    epic.body = "- [ ] #2\n";
    sim_.AddIssue("demo", "app", epic);
    sim_.AddIssue("demo", "app", {.title = "child"});
    forgesim::Issue pull;
    pull.title = "change";
    pull.body = "Closes #2";
    pull.head_ref = "feature";
    pull.head_sha = "abc123";
    pull.merged = true;
    pull.state = "closed";
    sim_.AddPull("demo", "app", pull);
    sim_.SetToken("service-test-token");
    ASSERT_FALSE(sim_.Start());
  }
  void TearDown() override {
    sim_.Stop();
    fs::remove_all(home_);
  }
  std::map<std::string, std::string> Env() const {
    return {{"HOME", home_.string()},
            {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
            {"FORGE_URL", sim_.URL()},
            {"FORGE_TOKEN", "service-test-token"},
            {"TAMO_REPOS", "demo/app"},
            {"TAMO_API_URL", "http://127.0.0.1:1"}};
  }

  fs::path home_;
  forgesim::ForgeSim sim_;
};

TEST_F(HeadlessService, ReportsReadinessEachCycleAndTheShutdownInOrder) {
  // The dry run comes first: the second case's cycle acts on the forge.
  struct Case {
    const char* name;
    bool watchdog;  // WATCHDOG_USEC set, as WatchdogSec= does
    bool dry_run;
    const char* status;
  } cases[] = {
      {"dry run, watchdog", true, true, "STATUS=cycle 1 (dry run): 1 signals, 1 actions"},
      {"no watchdog", false, false, "STATUS=cycle 1: 1 signals, 1 actions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NotifySocket sock(home_ / "notify");
    ASSERT_TRUE(sock.Ok());
    auto env = Env();
    env["NOTIFY_SOCKET"] = sock.Path().string();
    if (c.watchdog) env["WATCHDOG_USEC"] = "30000000";
    std::vector<std::string> args{TAMO_IDE_BINARY, "--headless"};
    if (c.dry_run) args.push_back("--dry-run");
    Program prog(args, env);

    ASSERT_TRUE(sock.WaitFor("READY=1", 20s)) << prog.Output();
    // Ready means both listeners answer.
    EXPECT_EQ(HttpStatus("http://127.0.0.1:9878/health"), 200);
    EXPECT_EQ(HttpStatus("http://127.0.0.1:9877/health"), 200);

    ASSERT_TRUE(sock.WaitFor("STATUS=cycle 1", 20s)) << prog.Output();
    EXPECT_EQ(sock.Messages().back(), c.status);
    if (c.watchdog) {
      EXPECT_TRUE(sock.WaitFor("WATCHDOG=1", 5s));
    }

    // Headless mode never maps the desktop module or the toolkit.
    const std::string maps = ReadFile("/proc/" + std::to_string(prog.Pid()) + "/maps");
    ASSERT_THAT(maps, HasSubstr("tamo-ide"));
    EXPECT_THAT(maps, Not(HasSubstr("libQt")));
    EXPECT_THAT(maps, Not(HasSubstr("tamo-ide-desktop")));

    prog.Signal(SIGTERM);
    ASSERT_TRUE(sock.WaitFor("STOPPING=1", 20s)) << prog.Output();
    EXPECT_EQ(prog.Wait(30s), 0) << prog.Output();

    const auto& m = sock.Messages();
    const long ready = IndexOf(m, "READY=1"), status = IndexOf(m, "STATUS=cycle 1"),
               watchdog = IndexOf(m, "WATCHDOG=1"), stopping = IndexOf(m, "STOPPING=1");
    EXPECT_EQ(ready, 0) << ::testing::PrintToString(m);
    EXPECT_GT(status, ready);
    if (c.watchdog) {
      EXPECT_GT(watchdog, status);
    } else {
      EXPECT_EQ(watchdog, -1) << ::testing::PrintToString(m);
    }
    EXPECT_EQ(stopping, static_cast<long>(m.size()) - 1) << ::testing::PrintToString(m);
  }
}

}  // namespace
}  // namespace tamo
