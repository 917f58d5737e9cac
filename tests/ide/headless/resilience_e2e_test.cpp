// The real binary against a forge that stalls, a shutdown in the middle of the
// work, a disk that fills up, and the environment of its ssh children.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "e2e_support.h"
#include "support/sshd/sshd.h"

namespace tamo {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::Eventually;
using ::testing::HasSubstr;
using testing::HeadlessE2E;
using testing::Http;
using testing::kToken;
using ::testing::Not;
using testing::Program;
using testing::ReadFile;
using testing::SeedEpic;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

forgesim::Fault stall(std::string method, std::string path, int times = -1, int every = 1) {
  forgesim::Fault f;
  f.kind = forgesim::FaultKind::kStall;
  f.method = std::move(method);
  f.path = std::move(path);
  f.times = times;
  f.every = every;
  return f;
}

// The journal's lines for demo/app, parsed; a line that is not whole JSON fails.
std::vector<json::Value> journalLines(const fs::path& home) {
  std::vector<json::Value> out;
  const fs::path dir = home / ".tamo" / "journal" / "demo" / "app";
  if (!fs::is_directory(dir)) return out;
  for (const auto& f : fs::directory_iterator(dir)) {
    const std::string text = ReadFile(f.path());
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "a partial last line in " << f.path();
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      auto v = json::Parse(line);
      EXPECT_TRUE(v) << line;
      if (v) out.push_back(*v);
    }
  }
  return out;
}

std::vector<std::string> commentBodies(const forgesim::ForgeSim& sim, int64_t number) {
  std::vector<std::string> out;
  if (auto i = sim.GetIssue("demo", "app", number))
    for (const auto& c : i->comments) out.push_back(c.body);
  return out;
}

class ResilienceE2E : public HeadlessE2E {
 protected:
  void WriteConfig(const std::string& yaml) const {
    fs::create_directories(home_ / ".tamo");
    std::ofstream(home_ / ".tamo" / "config.yaml") << yaml;
  }
  // An epic over two children: #2 with a green pull request (#3, merged when
  // acted on), #4 with one whose checks are still pending (#5).
  void SeedGreen() {
    ASSERT_NO_FATAL_FAILURE(SeedEpic(sim_, "- [ ] #2\n- [ ] #4\n"));
    ASSERT_EQ(AddPull(2, "aaa111", "success"), 3);
    ASSERT_EQ(sim_.AddIssue("demo", "app", {.title = "second child"}), 4);
    ASSERT_EQ(AddPull(4, "bbb222", "pending"), 5);
  }
  int64_t AddPull(int64_t child, const std::string& sha, const std::string& status) {
    forgesim::Issue pr;
    pr.title = "change " + sha;
    pr.body = "Fixes #" + std::to_string(child);
    pr.head_ref = "feature-" + sha;
    pr.head_sha = sha;
    int64_t n = sim_.AddPull("demo", "app", pr);
    sim_.AddStatus("demo", "app", {.sha = sha, .context = "ci", .status = status});
    return n;
  }
  // Ends the program with `sig` and expects the orderly exit within `bound`.
  void ExpectOrderlyExit(Program& prog, int sig, std::chrono::seconds bound) const {
    const auto start = Clock::now();
    prog.Signal(sig);
    EXPECT_EQ(prog.Wait(40s), 0) << prog.Output();
    EXPECT_LT(Clock::now() - start, bound) << prog.Output();
    EXPECT_THAT(prog.Output(), HasSubstr("Shutting down..."));
    EXPECT_FALSE(fs::exists(home_ / ".tamo" / "tamo-ide.pid"));
  }
};

TEST_F(ResilienceE2E, ASignalDuringAStalledVersionCheckEndsTheProcess) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    sim_.ClearFaults();
    // The previous round's stalled request may still be counted while it is
    // released: wait for a version request of this program, held by the stall.
    sim_.ClearRequests();
    sim_.AddFault(stall("GET", "/api/v1/version"));
    auto prog = Start(Env());
    ASSERT_TRUE(Eventually([&] { return !sim_.Requests().empty() && sim_.Stalled() > 0; }, 20s))
        << prog->Output();
    ExpectOrderlyExit(*prog, sig, 10s);
    EXPECT_THAT(prog->Output(), Not(HasSubstr("Failed to create forge client")));
    EXPECT_THAT(prog->Output(), Not(HasSubstr("Polling ")));
  }
}

TEST_F(ResilienceE2E, AStalledCycleEndsAtItsDeadlineAndASignalEndsItAtOnce) {
  SeedGreen();
  WriteConfig("forge:\n  timeout: 2s\n");
  // The first listing stalls: the cycle gives up at the deadline, a cycle asked
  // for meanwhile waits for it and then runs its own.
  sim_.AddFault(stall("GET", "/api/v1/repos/demo/app/issues", 1));
  auto prog = Start(Env());
  ASSERT_TRUE(Eventually([&] { return sim_.Stalled() > 0; }, 20s)) << prog->Output();
  ASSERT_TRUE(WaitServing(*prog)) << prog->Output();
  const auto asked = Clock::now();
  EXPECT_EQ(Call(R"({"tool":"job_run_once"})").body, "{\"cycle\":2,\"success\":true}\n");
  EXPECT_GE(Clock::now() - asked, 1s) << "it waited for the stalled cycle";
  const std::string out = prog->Output();
  const size_t failed = out.find("poll repo failed");
  ASSERT_NE(failed, std::string::npos) << out;
  EXPECT_THAT(out.substr(failed, 400), HasSubstr("deadline exceeded"));
  EXPECT_LT(failed, out.find("poller cycle starting cycle=2")) << out;
  auto lines = journalLines(home_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("action").as_string(), "enable_auto_merge");
  EXPECT_EQ(lines[0].at("pr").as_int64(), 3);
  EXPECT_EQ(lines[0].at("cycle").as_int64(), 2);
  EXPECT_TRUE(sim_.GetIssue("demo", "app", 3)->merged);

  // Mid-cycle, with the forge stalled for good: the signal ends the request.
  sim_.AddFault(stall("", ""));
  std::thread third([] { (void)Call(R"({"tool":"job_run_once"})"); });
  ASSERT_TRUE(Eventually([&] { return sim_.Stalled() > 0; }, 10s)) << prog->Output();
  ExpectOrderlyExit(*prog, SIGTERM, 10s);
  third.join();
}

TEST_F(ResilienceE2E, ASignalMidDispatchLeavesTheChildDispatchedExactlyOnce) {
  auto sshd = testing::Sshd::Start();
  ASSERT_TRUE(sshd.has_value()) << "sshd cannot run here: " << sshd.error().Text();
  const fs::path queue = fs::path((*sshd)->Dir()) / "remote" / "ai-work" / "queue";
  for (const char* d : {"queue", "active", "done"}) fs::create_directories(queue / ".." / d);
  WriteConfig("forge:\n  timeout: 2s\nagentci:\n  agents:\n    worker:\n      host: " +
              std::string(testing::Sshd::kHost) + "\n      queue_dir: " + queue.string() +
              "\n      forgejo_user: bot\n      active: true\n");
  forgesim::Issue child;
  child.title = "Add the widget";
  child.labels = {"agent-ready"};
  child.assignees = {"bot"};
  ASSERT_NO_FATAL_FAILURE(SeedEpic(sim_, "- [ ] #2\n", child));
  // The issue gets labelled, then the next label listing (the look-up of
  // "agent-ready") stalls: the signal comes between labelling and the ticket.
  sim_.AddFault(stall("GET", "/api/v1/repos/demo/app/labels", 1, 2));

  auto env = Env();
  env["TAMO_API_TOKEN"] = "api-secret-token";
  auto prog = Start(env);
  ASSERT_TRUE(Eventually([&] { return sim_.Stalled() > 0; }, 20s)) << prog->Output();
  EXPECT_THAT(sim_.GetIssue("demo", "app", 2)->labels, ::testing::Contains("in-progress"));
  EXPECT_FALSE(fs::exists(queue / "ticket-demo-app-2.json"));
  ExpectOrderlyExit(*prog, SIGTERM, 30s);
  EXPECT_TRUE(fs::exists(queue / "ticket-demo-app-2.json")) << prog->Output();
  auto lines = journalLines(home_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("action").as_string(), "dispatch");
  EXPECT_TRUE(lines[0].at("result").at("success").as_bool());

  // A restart finds the ticket and dispatches nothing, nor journals anything.
  auto again = Start(env);
  ASSERT_TRUE(again->WaitForOutput("issue already processed, skipping", 20s)) << again->Output();
  ExpectOrderlyExit(*again, SIGTERM, 10s);
  EXPECT_EQ(journalLines(home_).size(), 1u);

  size_t ticketWrites = 0;
  for (const auto& call : (*sshd)->Calls()) {
    if (call.back().find("cat > ") != std::string::npos &&
        call.back().find("ticket-demo-app-2.json") != std::string::npos) {
      ++ticketWrites;
    }
  }
  EXPECT_EQ(ticketWrites, 1u);
  EXPECT_THAT(commentBodies(sim_, 2),
              ::testing::ElementsAre("Dispatched to **bot** agent queue.\nMode: **Standard**"));
  // The ssh children saw a minimal environment: no token of any kind.
  auto envs = (*sshd)->Environments();
  ASSERT_FALSE(envs.empty());
  for (const auto& e : envs) {
    EXPECT_THAT(e, Not(HasSubstr(kToken)));
    EXPECT_THAT(e, Not(HasSubstr("api-secret-token")));
    EXPECT_THAT(e, Not(HasSubstr("TAMO_REPOS")));
    EXPECT_THAT(e, HasSubstr("PATH="));
    EXPECT_THAT(e, HasSubstr("HOME=" + home_.string()));
  }
}

// HOME on a small tmpfs of its own (a private mount namespace), filled up by
// the test through /proc/<pid>/root.
class FullDiskE2E : public ResilienceE2E {
 protected:
  void SetUp() override {
    ResilienceE2E::SetUp();
    if (::geteuid() != 0 || std::system("unshare -m true 2>/dev/null") != 0) {
      GTEST_SKIP() << "needs root and unshare -m";
    }
  }
  std::unique_ptr<Program> StartOnTmpfs() const {
    std::vector<std::string> args{
        "/usr/bin/unshare",
        "-m",
        "--propagation",
        "private",
        "/bin/sh",
        "-c",
        "mount -t tmpfs -o size=1m tmpfs \"$HOME\" && exec \"$0\" --headless",
        TAMO_IDE_BINARY};
    return std::make_unique<Program>(args, Env());
  }
  // HOME as the program sees it.
  fs::path Home(const Program& p) const {
    return fs::path("/proc/" + std::to_string(p.Pid()) + "/root") / home_.relative_path();
  }
};

TEST_F(FullDiskE2E, NoPartialLineNoActionWhileTheJournalFailsAndNothingLostAfter) {
  SeedGreen();
  auto prog = StartOnTmpfs();
  ASSERT_TRUE(WaitServing(*prog)) << prog->Output();
  const fs::path home = Home(*prog);
  ASSERT_TRUE(Eventually([&] { return journalLines(home).size() == 1; }, 20s)) << prog->Output();
  const fs::path file = fs::directory_iterator(home / ".tamo" / "journal" / "demo" / "app")->path();

  // Pad the day's file so that its last page keeps only 40 bytes free, then
  // fill the disk: the next line fits in part only.
  {
    const auto size = fs::file_size(file);
    auto target = (size / 4096 + 1) * 4096 - 40;
    if (target < size + 16) target += 4096;
    std::ofstream(file, std::ios::app)
        << "{\"pad\":\"" << std::string(target - size - 11, 'p') << "\"}\n";
    ASSERT_EQ(fs::file_size(file), target);
    std::ofstream fill(home / "filler", std::ios::binary);
    const std::string chunk(4096, 'f');
    while (fill.write(chunk.data(), chunk.size()) && fill.flush()) {
    }
  }
  const std::string before = ReadFile(file);
  sim_.AddStatus("demo", "app", {.sha = "bbb222", .context = "ci", .status = "success"});

  // Cycle 2 ticks the merged child #2 on the forge, and the journal cannot take
  // its line: nothing else happens.
  EXPECT_EQ(Call(R"({"tool":"job_run_once"})").body, "{\"cycle\":2,\"success\":true}\n");
  EXPECT_EQ(ReadFile(file), before) << "the part of the line that fitted is gone again";
  EXPECT_EQ(sim_.GetIssue("demo", "app", 2)->state, "closed");
  EXPECT_FALSE(sim_.GetIssue("demo", "app", 5)->merged);
  testing::Reply health = Http("GET", "http://127.0.0.1:9878/health");
  EXPECT_EQ(health.status, 503);
  EXPECT_THAT(health.body, HasSubstr("unhealthy: journal cannot be written: "));
  const size_t epicComments = commentBodies(sim_, 1).size();

  // While it fails, cycles touch nothing on the forge.
  const size_t requests = sim_.Requests().size();
  for (int cycle = 3; cycle <= 4; ++cycle) {
    EXPECT_EQ(Call(R"({"tool":"job_run_once"})").body,
              "{\"cycle\":" + std::to_string(cycle) + ",\"success\":true}\n");
  }
  EXPECT_EQ(sim_.Requests().size(), requests);
  EXPECT_EQ(commentBodies(sim_, 1).size(), epicComments);
  EXPECT_FALSE(sim_.GetIssue("demo", "app", 5)->merged);

  // Room again: the kept line is written, the held report posted, work resumes.
  fs::remove(home / "filler");
  EXPECT_EQ(Call(R"({"tool":"job_run_once"})").body, "{\"cycle\":5,\"success\":true}\n");
  EXPECT_EQ(Http("GET", "http://127.0.0.1:9878/health").body, "ok\n");
  EXPECT_TRUE(sim_.GetIssue("demo", "app", 5)->merged);
  std::vector<std::string> actions;
  for (const auto& l : journalLines(home)) {
    if (!l.as_object().contains("action")) continue;  // the padding
    actions.push_back(std::string(l.at("action").as_string()) + " #" +
                      std::to_string(l.at("pr").as_int64()) + " cycle " +
                      std::to_string(l.at("cycle").as_int64()));
  }
  EXPECT_THAT(actions,
              ::testing::ElementsAre("enable_auto_merge #3 cycle 1", "tick_parent #3 cycle 2",
                                     "enable_auto_merge #5 cycle 5"))
      << prog->Output();
  const auto comments = commentBodies(sim_, 1);
  for (const char* report : {"**jobrunner** `enable_auto_merge` succeeded for #2 (PR #3)",
                             "**jobrunner** `tick_parent` succeeded for #2 (PR #3)",
                             "**jobrunner** `enable_auto_merge` succeeded for #4 (PR #5)"}) {
    EXPECT_EQ(std::count(comments.begin(), comments.end(), report), 1) << report;
  }
  int merges = 0;
  for (const auto& r : sim_.Requests())
    if (r.method == "POST" && r.path == "/api/v1/repos/demo/app/pulls/5/merge") ++merges;
  EXPECT_EQ(merges, 1);
  const std::string out = prog->Output();
  EXPECT_EQ(out.find("journal cannot be written"), out.rfind("journal cannot be written"))
      << "said once";
  ExpectOrderlyExit(*prog, SIGTERM, 10s);
}

}  // namespace
}  // namespace tamo
