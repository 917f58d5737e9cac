// Runs the real tamo-ide binary in headless mode against the forge simulator
// and checks what it does on the forge, on disk and on its two ports.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "crypto/hmac.h"
#include "e2e_support.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "support/forge_sim/forge_sim.h"
#include "support/program/program.h"

namespace tamo {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using ::testing::HasSubstr;
using testing::Program;
namespace fs = std::filesystem;

using testing::Call;
using testing::HeadlessE2E;
using testing::Http;
using testing::kToken;
using testing::ReadFile;
using testing::Reply;
using testing::SeedEpic;

// An epic whose four children stand at different points of the pipeline.
void SeedDemo(forgesim::ForgeSim& sim) {
  sim.AddRepo({.owner = "demo", .name = "app"});
  auto issue = [&](std::string title, std::vector<std::string> assignees = {}) {
    forgesim::Issue i;
    i.title = std::move(title);
    i.assignees = std::move(assignees);
    return sim.AddIssue("demo", "app", i);
  };
  forgesim::Issue epic;
  epic.title = "Epic: demo";
  epic.labels = {"epic"};
  epic.body = "Work:\n- [ ] #2\n- [ ] #3\n- [ ] #4\n- [ ] #5\n";
  ASSERT_EQ(sim.AddIssue("demo", "app", epic), 1);
  ASSERT_EQ(issue("green pull request"), 2);
  ASSERT_EQ(issue("merged pull request"), 3);
  ASSERT_EQ(issue("conflicting pull request"), 4);
  ASSERT_EQ(issue("needs coding", {"alice"}), 5);
  auto pull = [&](std::string body, std::string sha, bool mergeable, bool merged) {
    forgesim::Issue p;
    p.title = "change " + sha;
    p.body = std::move(body);
    p.head_ref = "feature-" + sha;
    p.head_sha = sha;
    p.mergeable = mergeable;
    p.merged = merged;
    if (merged) p.state = "closed";
    return sim.AddPull("demo", "app", p);
  };
  ASSERT_EQ(pull("Fixes #2", "aaa111", true, false), 6);
  ASSERT_EQ(pull("Closes #3", "bbb222", true, true), 7);
  ASSERT_EQ(pull("Fixes #4", "ccc333", false, false), 8);
  sim.AddStatus("demo", "app", {.sha = "aaa111", .context = "ci", .status = "success"});
}

TEST_F(HeadlessE2E, OneCycleMovesTheEpicAndTheControlServerAnswers) {
  SeedDemo(sim_);
  auto prog = Start(Env());
  ASSERT_TRUE(WaitServing(*prog)) << prog->Output();
  EXPECT_THAT(prog->Output(), HasSubstr("Loaded 0 agent targets. Strategy: direct"));
  EXPECT_THAT(prog->Output(), HasSubstr("Polling 1 repos every 60s (dry-run: false)"));
  EXPECT_THAT(prog->Output(), HasSubstr("Headless MCP server listening on 127.0.0.1:9877"));

  // The daemon's PID file and health server.
  EXPECT_EQ(ReadFile(home_ / ".tamo" / "tamo-ide.pid"), std::to_string(prog->Pid()));
  EXPECT_EQ(Http("GET", "http://127.0.0.1:9878/health").body, "ok\n");
  EXPECT_EQ(Http("GET", "http://127.0.0.1:9878/ready").body, "ready\n");

  // The first cycle runs at once: the green pull request is squash-merged, the
  // merged child is ticked and closed, the conflict is asked about.
  ASSERT_TRUE(Eventually(
      [&] {
        auto epic = sim_.GetIssue("demo", "app", 1);
        return epic && epic->comments.size() >= 3;
      },
      20s))
      << prog->Output();
  auto pr6 = sim_.GetIssue("demo", "app", 6);
  EXPECT_TRUE(pr6->merged);
  EXPECT_EQ(pr6->merge_style, "squash");
  auto epic = sim_.GetIssue("demo", "app", 1);
  EXPECT_THAT(epic->body, HasSubstr("- [x] #3"));
  EXPECT_THAT(epic->body, HasSubstr("- [ ] #2"));
  EXPECT_EQ(sim_.GetIssue("demo", "app", 3)->state, "closed");
  std::vector<std::string> epic_comments;
  for (const auto& c : epic->comments) epic_comments.push_back(c.body);
  EXPECT_THAT(epic_comments, ::testing::IsSupersetOf(
                                 {"**jobrunner** `enable_auto_merge` succeeded for #2 (PR #6)",
                                  "**jobrunner** `tick_parent` succeeded for #3 (PR #7)",
                                  "**jobrunner** `send_fix_command` succeeded for #4 (PR #8)"}));
  auto pr8 = sim_.GetIssue("demo", "app", 8);
  ASSERT_FALSE(pr8->comments.empty());
  EXPECT_EQ(pr8->comments.back().body, "Can you fix the merge conflict?");

  // The journal of the day holds one line per action.
  fs::path dir = home_ / ".tamo" / "journal" / "demo" / "app";
  ASSERT_TRUE(fs::is_directory(dir));
  std::vector<std::string> actions;
  for (const auto& f : fs::directory_iterator(dir)) {
    std::istringstream lines(ReadFile(f.path()));
    for (std::string line; std::getline(lines, line);) {
      auto v = json::Parse(line);
      ASSERT_TRUE(v) << line;
      EXPECT_EQ(v->at("repo").as_string(), "demo/app");
      EXPECT_EQ(v->at("cycle").as_int64(), 1);
      actions.emplace_back(v->at("action").as_string());
    }
  }
  EXPECT_THAT(actions,
              ::testing::IsSupersetOf({"enable_auto_merge", "tick_parent", "send_fix_command"}));

  // The control server, byte for byte.
  const std::string base = "http://127.0.0.1:9877";
  EXPECT_EQ(Http("GET", base + "/health").body,
            "{\"cycle\":1,\"mode\":\"headless\",\"status\":\"ok\"}\n");
  Reply mcp = Http("GET", base + "/mcp");
  EXPECT_EQ(mcp.body, "{\"mode\":\"headless\",\"name\":\"tamo-ide\",\"version\":\"0.1.0\"}\n");
  EXPECT_EQ(mcp.headers.Get("Content-Type"), "application/json");
  EXPECT_FALSE(mcp.headers.Has("Access-Control-Allow-Origin"));
  Reply tools = Http("GET", base + "/mcp/tools");
  auto tv = json::Parse(tools.body);
  ASSERT_TRUE(tv);
  ASSERT_EQ(tv->at("tools").as_array().size(), 7u);
  EXPECT_EQ(json::Write(tv->at("tools").as_array()[0]),
            R"x({"description":"Get poller status (cycle count, dry-run)","name":"job_status"})x");

  EXPECT_EQ(Call(R"({"tool":"job_status"})").body, "{\"cycle\":1,\"dry_run\":false}\n");
  EXPECT_EQ(Call(R"({"tool":"job_set_dry_run","params":{"enabled":"true"}})").body,
            "{\"dry_run\":false}\n");
  EXPECT_EQ(Call(R"({"tool":"job_set_dry_run"})").body, "{\"dry_run\":false}\n");
  EXPECT_EQ(Call(R"({"tool":"job_set_dry_run","params":{"enabled":true}})").body,
            "{\"dry_run\":true}\n");
  EXPECT_EQ(Call(R"({"tool":"job_run_once"})").body, "{\"cycle\":2,\"success\":true}\n");
  EXPECT_EQ(Call(R"({"tool":"nope"})").body, "{\"error\":\"unknown tool\"}\n");
  EXPECT_EQ(Call(R"({"tool":"brain"})").body, "{\"error\":\"unknown tool\"}\n");
  EXPECT_EQ(Call(R"({"tool":"brain_"})").body,
            "{\"error\":\"unknown brain tool\",\"tool\":\"brain_\"}\n");
  for (const char* method : {"GET", "OPTIONS"}) {
    Reply r = Http(method, base + "/mcp/call");
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.body, "Method not allowed\n");
  }
  // Over the server-wide cap too; only the first value counts within 1 MiB.
  const std::string huge = R"({"tool":"job_status"})" + std::string(16 << 20, ' ');
  for (const std::string& bad :
       std::vector<std::string>{"", "{", R"({"tool":5})", R"({"params":[1]})", huge}) {
    Reply r = Call(bad);
    EXPECT_EQ(r.status, 400) << bad.substr(0, 40);
    EXPECT_EQ(r.body, "invalid request body\n");
  }
  EXPECT_EQ(Call(R"({"tool":"job_status"})" + std::string(2 << 20, 'x')).status, 200);
  EXPECT_EQ(Http("GET", base + "/ws").status, 404);

  // Cross-site requests are refused and change nothing.
  Reply evil_origin = Call(R"({"tool":"job_set_dry_run","params":{"enabled":false}})",
                           {{"Origin", "http://evil.example"}});
  EXPECT_EQ(evil_origin.status, 403);
  EXPECT_EQ(evil_origin.body, "forbidden\n");
  Reply evil_host = Call(R"({"tool":"job_set_dry_run","params":{"enabled":false}})",
                         {{"Host", "evil.example:9877"}});
  EXPECT_EQ(evil_host.status, 403);
  EXPECT_EQ(Http("GET", "http://127.0.0.1:9878/health", "", {{"Host", "evil.example:9878"}}).status,
            403);
  EXPECT_EQ(
      Http("GET", "http://127.0.0.1:9878/ready", "", {{"Origin", "http://evil.example"}}).status,
      200)
      << "the health port checks the Host only";
  EXPECT_EQ(Call(R"({"tool":"job_status"})", {{"Origin", "http://localhost:3000"}}).body,
            "{\"cycle\":2,\"dry_run\":true}\n");

  // A second instance refuses to start and leaves the first alone.
  auto second = Start(Env());
  EXPECT_EQ(second->Wait(20s), 1);
  EXPECT_THAT(second->Output(),
              HasSubstr("Failed to start daemon: another instance is running (PID " +
                        std::to_string(prog->Pid()) + ")"));
  EXPECT_EQ(Http("GET", "http://127.0.0.1:9878/ready").status, 200);

  // SIGTERM: an orderly shutdown.
  prog->Signal(SIGTERM);
  EXPECT_EQ(prog->Wait(40s), 0) << prog->Output();
  EXPECT_THAT(prog->Output(), HasSubstr("Shutting down..."));
  EXPECT_FALSE(fs::exists(home_ / ".tamo" / "tamo-ide.pid"));
}

// The official MCP TypeScript client, pointed at nothing but the URL.
TEST_F(HeadlessE2E, StandardMcpClientUsesTheControlServer) {
  ASSERT_TRUE(fs::exists(TAMO_NODE)) << "Node.js is missing: run scripts/setup.sh";
  ASSERT_TRUE(fs::exists(fs::path(TAMO_MCP_CLIENT) / "node_modules" / "@modelcontextprotocol"))
      << "the MCP client is not installed: run npm ci in " << TAMO_MCP_CLIENT;
  SeedDemo(sim_);
  auto prog = Start(Env());
  ASSERT_TRUE(WaitServing(*prog)) << prog->Output();
  Program client({TAMO_NODE, std::string(TAMO_MCP_CLIENT) + "/client.mjs", "headless",
                  "http://127.0.0.1:9877/mcp"},
                 {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
                  {"HOME", home_.string()}});
  EXPECT_EQ(client.Wait(60s), 0) << client.Output();
  EXPECT_THAT(client.Output(), HasSubstr("ok: closed"));
  // The client's job_set_dry_run reached the poller.
  EXPECT_THAT(Call(R"({"tool":"job_status"})").body, HasSubstr("\"dry_run\":true"));
}

TEST_F(HeadlessE2E, StartUpSettings) {
  sim_.AddRepo({.owner = "quiet", .name = "repo"});
  struct Case {
    const char* name;
    std::string repos;
    std::vector<std::string> args;
    std::string config;
    std::string want;
  } cases[] = {
      {"repos with spaces and empty pieces",
       " quiet/repo , ,quiet/other,, ",
       {},
       "",
       "Polling 2 repos every 60s (dry-run: false)"},
      {"no repos: the four defaults", " , ", {}, "", "Polling 4 repos every 60s (dry-run: false)"},
      {"--dry-run", "quiet/repo", {"--dry-run"}, "", "(dry-run: true)"},
      {"--dry-run=true is not the flag", "quiet/repo", {"--dry-run=true"}, "", "(dry-run: false)"},
      {"active agent without host",
       "quiet/repo",
       {},
       "agentci:\n  agents:\n    charon:\n      active: true\n",
       "Loaded 0 agent targets. Strategy: direct"},
      {"unreadable configuration",
       "quiet/repo",
       {},
       "\x01:\n  - [",
       "Loaded 0 agent targets. Strategy: \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ / ".tamo");
    if (!c.config.empty()) {
      fs::create_directories(home_ / ".tamo");
      std::ofstream(home_ / ".tamo" / "config.yaml") << c.config;
    }
    auto prog = Start(Env(c.repos), c.args);
    EXPECT_TRUE(prog->WaitForOutput(c.want, 20s)) << prog->Output();
    prog->Signal(SIGTERM);
    EXPECT_EQ(prog->Wait(40s), 0) << prog->Output();
  }
}

TEST_F(HeadlessE2E, UnreachableForgeIsFatal) {
  auto env = Env();
  env["FORGE_URL"] = "http://127.0.0.1:1";
  auto prog = Start(env);
  EXPECT_EQ(prog->Wait(20s), 1);
  EXPECT_THAT(prog->Output(), HasSubstr("Failed to create forge client: forge.New: "));
  EXPECT_THAT(prog->Output(), ::testing::Not(HasSubstr(kToken)));
  EXPECT_FALSE(fs::exists(home_ / ".tamo" / "tamo-ide.pid"));
}

TEST_F(HeadlessE2E, SigtermDuringACycle) {
  SeedDemo(sim_);
  // A forge in front of the simulator that is slow to list issues, so that the
  // signal arrives while the first cycle is still running.
  net::HttpServer slow;
  std::atomic<int> listing{0};
  slow.Handle("/api/v1/version",
              [&](const net::Request& r, net::Response& w) { sim_.Serve(r, w); });
  slow.Handle("/api/v1/repos/demo/app/issues", [&](const net::Request& r, net::Response& w) {
    ++listing;
    std::this_thread::sleep_for(3s);
    sim_.Serve(r, w);
  });
  ASSERT_FALSE(slow.Listen("127.0.0.1:0"));
  auto env = Env();
  env["FORGE_URL"] = "http://" + slow.Addr();
  auto prog = Start(env);
  ASSERT_TRUE(prog->WaitForOutput("Polling 1 repos", 20s)) << prog->Output();
  ASSERT_TRUE(Eventually([&] { return listing.load() > 0; }, 10s));
  prog->Signal(SIGTERM);
  EXPECT_EQ(prog->Wait(40s), 0) << prog->Output();
  EXPECT_THAT(prog->Output(), HasSubstr("Shutting down..."));
  EXPECT_FALSE(fs::exists(home_ / ".tamo" / "tamo-ide.pid"));
  slow.Close();
}

// A daemon with its webhook receiver on, registering its hook on the simulator.
class HeadlessWebhookE2E : public HeadlessE2E {
 protected:
  static constexpr const char* kSecret = "e2e-hook-secret";

  void SetUp() override {
    HeadlessE2E::SetUp();
    // A free port for the receiver: bound and released at once.
    net::HttpServer probe;
    ASSERT_FALSE(probe.Listen("127.0.0.1:0"));
    listen_ = probe.Addr();
    probe.Close();
    ASSERT_NO_FATAL_FAILURE(SeedEpic(sim_, "- [ ] #2\n"));
    forgesim::Issue pr;
    pr.title = "change";
    pr.body = "Fixes #2";
    pr.head_ref = "feature";
    pr.head_sha = "aaa111";
    ASSERT_EQ(sim_.AddPull("demo", "app", pr), 3);
    sim_.AddStatus("demo", "app", {.sha = "aaa111", .context = "ci", .status = "pending"});
  }
  std::map<std::string, std::string> WebhookEnv() const {
    auto env = Env();
    env["TAMO_CONFIG_WEBHOOK_LISTEN"] = listen_;
    env["TAMO_CONFIG_WEBHOOK_SECRET"] = kSecret;
    env["TAMO_CONFIG_WEBHOOK_URL"] = "http://" + listen_ + "/webhook";
    return env;
  }
  // Started, hook registered and the first cycle done (the pull request is
  // pending, so nothing acts).
  std::unique_ptr<Program> StartReady() const {
    auto prog = Start(WebhookEnv());
    EXPECT_TRUE(prog->WaitForOutput("Webhook receiver listening on " + listen_, 20s))
        << prog->Output();
    EXPECT_TRUE(prog->WaitForOutput("polled source", 20s)) << prog->Output();
    EXPECT_TRUE(WaitServing(*prog)) << prog->Output();
    return prog;
  }
  int64_t Cycle() const {
    auto v = json::Parse(Http("GET", "http://127.0.0.1:9877/health").body);
    return v && v->is_object() ? v->at("cycle").to_number<int64_t>() : -1;
  }
  Reply Deliver(const std::string& event, const std::string& body, const std::string& signature) {
    std::vector<std::pair<std::string, std::string>> h{{"Content-Type", "application/json"},
                                                       {"X-Forgejo-Event", event}};
    if (!signature.empty()) h.emplace_back("X-Forgejo-Signature", signature);
    return Http("POST", "http://" + listen_ + "/webhook", body, h);
  }

  std::string listen_;
};

TEST_F(HeadlessWebhookE2E, AGreenPullRequestIsMergedOnItsWebhook) {
  // Two start-ups register one hook between them.
  {
    auto first = StartReady();
    first->Signal(SIGTERM);
    ASSERT_EQ(first->Wait(40s), 0) << first->Output();
  }
  auto prog = StartReady();
  auto repo = sim_.GetRepo("demo", "app");
  ASSERT_EQ(repo->hooks.size(), 1u);
  EXPECT_EQ(repo->hooks[0].config.at("url"), "http://" + listen_ + "/webhook");
  EXPECT_TRUE(repo->hooks[0].active);
  ASSERT_FALSE(sim_.GetIssue("demo", "app", 3)->merged);

  // The check turns green: the forge's delivery brings the merge long before
  // the next timed cycle, 60 s away.
  const auto changed = std::chrono::steady_clock::now();
  sim_.AddStatus("demo", "app", {.sha = "aaa111", .context = "ci", .status = "success"});
  ASSERT_TRUE(Eventually([&] { return sim_.GetIssue("demo", "app", 3)->merged; }, 15s))
      << prog->Output();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - changed);
  std::cout << "change to merge: " << took.count() << " ms\n";
  EXPECT_LT(took, 15s);
  sim_.WaitDeliveries();
  for (const auto& d : sim_.Deliveries()) {
    EXPECT_TRUE(d.status == 202 || d.status == 204) << d.event << ": " << d.status << d.error;
  }

  // The journal has the merge, in the cycle the delivery started (the line is
  // written once the forge has answered, so it may follow the merge a little).
  const fs::path dir = home_ / ".tamo" / "journal" / "demo" / "app";
  std::string journal;
  EXPECT_TRUE(Eventually(
      [&] {
        journal.clear();
        std::error_code ec;
        for (const auto& f : fs::directory_iterator(dir, ec)) journal += ReadFile(f.path());
        return journal.find("\"action\":\"enable_auto_merge\"") != std::string::npos;
      },
      10s))
      << journal;
  EXPECT_THAT(journal, HasSubstr("\"pr\":3"));
}

TEST_F(HeadlessWebhookE2E, RefusedDeliveriesChangeNothingAndABurstMakesOneCycle) {
  auto prog = StartReady();
  const int64_t before = Cycle();
  ASSERT_GE(before, 1);
  const std::string payload = R"({"action":"edited","repository":{"full_name":"demo/app"}})";
  const std::string good = crypto::HmacSha256Hex(kSecret, payload);
  const std::string big =
      R"({"repository":{"full_name":"demo/app"},"x":")" + std::string(1 << 20, 'x') + "\"}";
  EXPECT_EQ(Deliver("pull_request", payload, crypto::HmacSha256Hex("wrong", payload)).status, 403);
  EXPECT_EQ(Deliver("pull_request", payload, "").status, 403);
  EXPECT_EQ(Deliver("pull_request", big, crypto::HmacSha256Hex(kSecret, big)).status, 413);
  EXPECT_EQ(Deliver("wiki", payload, good).status, 204);
  // An unpolled repository is acknowledged and ignored.
  const std::string other = R"({"repository":{"full_name":"demo/other"}})";
  EXPECT_EQ(Deliver("push", other, crypto::HmacSha256Hex(kSecret, other)).status, 204);
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(Cycle(), before);
  EXPECT_THAT(prog->Output(), HasSubstr("[SEC] webhook delivery refused"));

  for (int i = 0; i < 10; ++i) EXPECT_EQ(Deliver("status", payload, good).status, 202);
  ASSERT_TRUE(Eventually([&] { return Cycle() == before + 1; }, 10s)) << prog->Output();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(Cycle(), before + 1);
}

}  // namespace
}  // namespace tamo
