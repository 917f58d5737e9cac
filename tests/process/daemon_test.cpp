#include "process/daemon.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "net/http_client.h"
#include "support/files.h"

namespace tamo::process {
namespace {

using tamo::testing::ReadFile;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  std::string body;
  std::string error;
};

Reply get(const std::string& addr, const std::string& path, std::string method = "GET") {
  static net::HttpClient client(net::ClientOptions{5s});
  net::ClientRequest req;
  req.method = std::move(method);
  req.url = "http://" + addr + path;
  auto resp = client.Do(Context::Background(), req);
  if (!resp) return {0, "", resp.error().Text()};
  return {resp->status, resp->body, ""};
}

// A listening socket on 127.0.0.1 that holds its port for the test.
class TakenPort {
 public:
  TakenPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 1);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~TakenPort() { close(fd_); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tamo-daemon-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string pidPath() const { return (dir_ / "run" / "d.pid").string(); }
  fs::path dir_;
};

TEST_F(DaemonTest, HealthChecksAndReadiness) {
  std::atomic<bool> second_fails{false};
  std::atomic<int> third_runs{0};
  DaemonOptions opts;
  opts.health_addr = "127.0.0.1:0";
  opts.health_checks = {
      [] { return Error(); },
      [&]() -> Error { return second_fails ? NewError("disk full") : Error(); },
      [&]() -> Error {
        third_runs++;
        return {};
      },
  };
  auto d = NewDaemon(opts);
  ASSERT_TRUE(d->Start().Ok());
  std::string addr = d->Health()->Addr();
  EXPECT_NE(addr, "127.0.0.1:0");

  Reply r = get(addr, "/health");
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "ok\n");
  EXPECT_EQ(third_runs.load(), 1);

  second_fails = true;
  r = get(addr, "/health", "POST");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "unhealthy: disk full\n");
  EXPECT_EQ(third_runs.load(), 1);  // checks after the failing one are not run

  r = get(addr, "/ready");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ready\n");
  d->SetReady(false);
  r = get(addr, "/ready");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "not ready\n");
  d->SetReady(true);
  EXPECT_EQ(get(addr, "/ready").status, 200);
  EXPECT_EQ(get(addr, "/other").status, 404);

  EXPECT_EQ(d->Start().Text(), "daemon already running");
  ASSERT_TRUE(d->Stop().Ok());
  EXPECT_TRUE(d->Stop().Ok());  // not running: nothing to do

  // Started again, it serves anew but stays not ready until told.
  ASSERT_TRUE(d->Start().Ok());
  r = get(d->Health()->Addr(), "/ready");
  EXPECT_EQ(r.status, 503);
  d->SetReady(true);
  EXPECT_EQ(get(d->Health()->Addr(), "/ready").status, 200);
  EXPECT_TRUE(d->Stop().Ok());
}

TEST_F(DaemonTest, NoChecksMeansHealthy) {
  HealthServer hs("127.0.0.1:0");
  ASSERT_TRUE(hs.Start().Ok());
  Reply r = get(hs.Addr(), "/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok\n");
  EXPECT_TRUE(hs.Stop(Context::Background()).Ok());
}

TEST_F(DaemonTest, TakenHealthPortReleasesThePIDFile) {
  TakenPort taken;
  DaemonOptions opts;
  opts.pid_file = pidPath();
  opts.health_addr = taken.Addr();
  auto d = NewDaemon(opts);
  Error err = d->Start();
  EXPECT_EQ(err.Text().rfind("failed to listen on " + taken.Addr() + ": ", 0), 0u) << err.Text();
  EXPECT_NE(err.Text().find("address already in use"), std::string::npos) << err.Text();
  EXPECT_FALSE(fs::exists(pidPath()));
  EXPECT_TRUE(d->Stop().Ok());  // never ran
}

TEST_F(DaemonTest, SecondInstanceFailsWithTheFirstsPIDAndServesNothing) {
  DaemonOptions opts;
  opts.pid_file = pidPath();
  opts.health_addr = "127.0.0.1:0";
  auto first = NewDaemon(opts);
  ASSERT_TRUE(first->Start().Ok());
  EXPECT_EQ(ReadFile(pidPath()), std::to_string(getpid()));

  // The second one is given a free port: nothing may listen on it afterwards.
  std::string free_addr;
  {
    TakenPort probe;
    free_addr = probe.Addr();
  }
  opts.health_addr = free_addr;
  auto second = NewDaemon(opts);
  EXPECT_EQ(second->Start().Text(),
            "another instance is running (PID " + std::to_string(getpid()) + ")");
  EXPECT_NE(get(free_addr, "/health").error, "");
  EXPECT_EQ(ReadFile(pidPath()), std::to_string(getpid()));
  EXPECT_TRUE(first->Stop().Ok());
  EXPECT_FALSE(fs::exists(pidPath()));
}

TEST_F(DaemonTest, StopToleratesAMissingPIDFileAndJoinsOtherFailures) {
  DaemonOptions opts;
  opts.pid_file = pidPath();
  auto d = NewDaemon(opts);
  ASSERT_TRUE(d->Start().Ok());
  fs::remove(pidPath());
  EXPECT_TRUE(d->Stop().Ok());

  // A PID path that has become a directory cannot be deleted as a file.
  ASSERT_TRUE(d->Start().Ok());
  fs::remove(pidPath());
  fs::create_directory(pidPath());
  Error err = d->Stop();
  EXPECT_EQ(err.Text(), "pid file: remove " + pidPath() + ": is a directory");
  // Stopped all the same.
  EXPECT_TRUE(d->Stop().Ok());
}

TEST_F(DaemonTest, RegistryEntryLivesWhileRunning) {
  auto reg = std::make_shared<Registry>((dir_ / "reg").string());
  DaemonOptions opts;
  opts.health_addr = "127.0.0.1:0";
  opts.registry = reg;
  opts.registry_entry.code = "x/y";
  opts.registry_entry.daemon = "z/w";
  opts.registry_entry.project = "demo";
  auto d = NewDaemon(opts);
  ASSERT_TRUE(d->Start().Ok());
  fs::path file = dir_ / "reg" / "x-y-z-w.json";
  std::string text = ReadFile(file);
  EXPECT_NE(text.find("\"pid\": " + std::to_string(getpid()) + ",\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"health\": \"" + d->Health()->Addr() + "\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"project\": \"demo\""), std::string::npos);
  ASSERT_TRUE(d->Stop().Ok());
  EXPECT_FALSE(fs::exists(file));

  // A registry that cannot be written leaves the daemon running; Stop cleans up.
  std::ofstream(dir_ / "blocker") << "x";
  opts.registry = std::make_shared<Registry>((dir_ / "blocker" / "reg").string());
  opts.pid_file = pidPath();
  auto broken = NewDaemon(opts);
  Error err = broken->Start();
  EXPECT_EQ(err.Text(), "registry: mkdir " + (dir_ / "blocker").string() + ": not a directory");
  EXPECT_EQ(broken->Start().Text(), "daemon already running");
  EXPECT_EQ(get(broken->Health()->Addr(), "/ready").status, 200);
  EXPECT_TRUE(fs::exists(pidPath()));
  EXPECT_TRUE(broken->Stop().Ok());
  EXPECT_FALSE(fs::exists(pidPath()));
}

}  // namespace
}  // namespace tamo::process
