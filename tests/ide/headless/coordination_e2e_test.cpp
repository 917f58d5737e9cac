// Three real daemons share twelve repositories through a real three-member etcd
// cluster: each repository has one holder, a killed daemon's share moves to
// the others, a daemon cut off from a quorum acts on nothing, and over the whole
// run every action on the forge happens exactly once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <set>

#include "base/json.h"
#include "e2e_support.h"
#include "net/http_server.h"
#include "scm/forge/client.h"
#include "support/etcd/etcd_cluster.h"

namespace tamo::testing {
namespace {

constexpr int kRepos = 12;

std::string freeAddr() {
  net::HttpServer probe;
  if (probe.Listen("127.0.0.1:0")) return "";
  std::string addr = probe.Addr();
  probe.Close();
  return addr;
}

struct Daemon {
  std::string control;  // host:port of its control server
  std::string health;   // host:port of its health server
  fs::path home;
  std::unique_ptr<Program> prog;

  json::Object status() const {
    Reply r = Http("POST", "http://" + control + "/mcp/call", R"({"tool":"job_status"})");
    auto v = json::Parse(r.body);
    return v && v->is_object() ? v->as_object() : json::Object{};
  }
  std::set<std::string> held() const {
    std::set<std::string> out;
    json::Object s = status();
    const json::Value* c = json::Field(s, "coordination");
    if (c == nullptr || !c->is_object()) return out;
    const json::Value* repos = json::Field(c->as_object(), "repos");
    if (repos == nullptr || !repos->is_array()) return out;
    for (const auto& r : repos->as_array()) out.emplace(r.as_string());
    return out;
  }
  bool runOnce() const {
    Reply r = Http("POST", "http://" + control + "/mcp/call", R"({"tool":"job_run_once"})");
    return r.status == 200;
  }
};

class CoordinationE2E : public HeadlessE2E {
 protected:
  void SetUp() override {
    HeadlessE2E::SetUp();
    auto c = EtcdCluster::Start(3);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    etcd_ = std::move(*c);
    for (int i = 0; i < kRepos; ++i) {
      const std::string name = "r" + std::to_string(i);
      sim_.AddRepo({.owner = "team", .name = name});
      repos_ += (i ? "," : "") + std::string("team/") + name;
      addChild(name, 2, "aaa" + std::to_string(i), "- [ ] #2\n");
    }
  }
  void TearDown() override {
    daemons_.clear();
    etcd_.reset();
    HeadlessE2E::TearDown();
  }

  // An epic (#1, created when absent) listing `child`, the child, and a green
  // mergeable pull request that fixes it.
  void addChild(const std::string& repo, int64_t child, const std::string& sha,
                const std::string& checklist) {
    if (!sim_.GetIssue("team", repo, 1)) {
      forgesim::Issue epic;
      epic.title = "Epic";
      epic.labels = {"epic"};
      epic.body = checklist;
      ASSERT_EQ(sim_.AddIssue("team", repo, epic), 1);
    }
    ASSERT_EQ(sim_.AddIssue("team", repo, {.title = "child"}), child);
    forgesim::Issue pr;
    pr.title = "change";
    pr.body = "Fixes #" + std::to_string(child);
    pr.head_ref = "feature-" + sha;
    pr.head_sha = sha;
    ASSERT_EQ(sim_.AddPull("team", repo, pr), child + 1);
    sim_.AddStatus("team", repo, {.sha = sha, .context = "ci", .status = "success"});
  }

  std::unique_ptr<Daemon> startDaemon(int n) {
    auto d = std::make_unique<Daemon>();
    d->control = freeAddr();
    d->health = freeAddr();
    d->home = home_ / ("d" + std::to_string(n));
    fs::create_directories(d->home);
    auto env = Env(repos_);
    env["HOME"] = d->home.string();
    std::string endpoints;
    for (const auto& e : etcd_->Endpoints()) endpoints += (endpoints.empty() ? "" : ",") + e;
    env["TAMO_CONFIG_COORDINATION_ETCD_ENDPOINTS"] = endpoints;
    env["TAMO_CONFIG_COORDINATION_LEASE_TTL"] = "3s";
    env["TAMO_CONFIG_CONTROL_LISTEN"] = d->control;
    env["TAMO_CONFIG_HEALTH_LISTEN"] = d->health;
    d->prog = Start(env);
    EXPECT_TRUE(d->prog->WaitForOutput("Polling ", 20s)) << d->prog->Output();
    EXPECT_TRUE(
        Eventually([&] { return Http("GET", "http://" + d->control + "/mcp").status == 200; }, 10s))
        << d->prog->Output();
    return d;
  }

  // Every repository held by exactly one of the running daemons.
  bool onePerRepo() const {
    std::map<std::string, int> holders;
    for (const auto& d : daemons_) {
      if (!d) continue;
      for (const std::string& r : d->held()) holders[r]++;
    }
    if (holders.size() != kRepos) return false;
    for (const auto& [r, n] : holders) {
      if (n != 1) return false;
    }
    return true;
  }
  int writes() const {
    int n = 0;
    for (const auto& r : sim_.Requests()) n += r.method != "GET";
    return n;
  }

  std::unique_ptr<EtcdCluster> etcd_;
  std::vector<std::unique_ptr<Daemon>> daemons_;
  std::string repos_;
};

TEST_F(CoordinationE2E, ThreeDaemonsShareTwelveRepositoriesAndActOnceEach) {
  for (int i = 0; i < 3; ++i) daemons_.push_back(startDaemon(i));
  ASSERT_TRUE(Eventually(
      [&] {
        if (!onePerRepo()) return false;
        for (const auto& d : daemons_) {
          if (d->held().empty()) return false;
        }
        return true;
      },
      20s));
  json::Object s = daemons_[0]->status();
  ASSERT_NE(json::Field(s, "coordination"), nullptr) << json::Write(s);
  EXPECT_THAT(std::string(s.at("coordination").at("member").as_string()),
              ::testing::HasSubstr(":"));

  // Every pull request of the first round merged.
  ASSERT_TRUE(Eventually(
      [&] {
        for (int i = 0; i < kRepos; ++i) {
          if (!sim_.GetIssue("team", "r" + std::to_string(i), 3)->merged) return false;
        }
        return true;
      },
      30s));

  // A daemon killed outright: its share is held by the others within two TTLs.
  daemons_[1]->prog->Signal(SIGKILL);
  ASSERT_NE(daemons_[1]->prog->Wait(10s), -1);
  daemons_[1].reset();
  EXPECT_TRUE(Eventually([&] { return onePerRepo(); }, 6s + 2s));

  // Two of the three etcd members stopped: nobody acts, even when asked to.
  etcd_->StopMember(1);
  etcd_->StopMember(2);
  EXPECT_TRUE(Eventually(
      [&] {
        for (const auto& d : daemons_) {
          if (d && Http("GET", "http://" + d->health + "/health").status != 503) return false;
        }
        return true;
      },
      5s));
  auto forge = forge::New(sim_.URL(), kToken);
  ASSERT_TRUE(forge.has_value());
  for (int i = 0; i < kRepos; ++i) {
    const std::string name = "r" + std::to_string(i);
    addChild(name, 4, "bbb" + std::to_string(i), "");
    auto epic = sim_.GetIssue("team", name, 1);
    forge::EditIssueOption edit;
    edit.body = epic->body + "- [ ] #4\n";
    ASSERT_TRUE(forge->EditIssue("team", name, 1, edit).has_value());
  }
  const int before = writes();
  for (const auto& d : daemons_) {
    if (d) {
      EXPECT_TRUE(d->runOnce());
    }
  }
  EXPECT_EQ(writes(), before) << "a fenced daemon wrote to the forge";

  // The quorum back: the new work is done, once.
  ASSERT_FALSE(etcd_->StartMember(1));
  ASSERT_FALSE(etcd_->StartMember(2));
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& d : daemons_) {
          if (d && Http("GET", "http://" + d->health + "/health").status != 200) return false;
        }
        return true;
      },
      20s));
  for (int round = 0; round < 2; ++round) {
    for (const auto& d : daemons_) {
      if (d) {
        EXPECT_TRUE(d->runOnce());
      }
    }
  }
  for (int i = 0; i < kRepos; ++i) {
    EXPECT_TRUE(sim_.GetIssue("team", "r" + std::to_string(i), 5)->merged) << i;
  }

  // Over the whole run: every merge, tick and comment exactly once.
  std::map<std::string, int> merges, closes;
  for (const auto& r : sim_.Requests()) {
    if (r.method == "POST" && r.path.ends_with("/merge")) merges[r.path]++;
  }
  EXPECT_EQ(merges.size(), 2u * kRepos);
  for (const auto& [path, n] : merges) EXPECT_EQ(n, 1) << path;
  for (int i = 0; i < kRepos; ++i) {
    auto epic = sim_.GetIssue("team", "r" + std::to_string(i), 1);
    std::map<std::string, int> bodies;
    for (const auto& c : epic->comments) bodies[c.body]++;
    for (const auto& [body, n] : bodies) EXPECT_EQ(n, 1) << "r" << i << ": " << body;
  }
}

}  // namespace
}  // namespace tamo::testing
