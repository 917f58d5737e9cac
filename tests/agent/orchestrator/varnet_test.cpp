#include "agent/orchestrator/varnet.h"

#include <gtest/gtest.h>

namespace tamo::orchestrator {
namespace {

AgentConfig agent(std::string host, std::string login) {
  AgentConfig a;
  a.Host = std::move(host);
  a.ForgejoUser = std::move(login);
  return a;
}

Roster roster() {
  Roster r;
  r["alpha"] = agent("a", "bot-a");
  r["alpha"].VerifyModel = "o3";
  r["beta"] = agent("b", "bot-shared");
  r["beta"].DualRun = true;
  r["gamma"] = agent("c", "bot-shared");
  return r;
}

jobrunner::PipelineSignal inRepo(std::string name) {
  jobrunner::PipelineSignal s;
  s.RepoOwner = "fendrel";
  s.RepoName = std::move(name);
  return s;
}

TEST(SpinnerTest, DeterminePlan) {
  struct Case {
    std::string strategy, repo, agent, want;
  } cases[] = {
      {"direct", "tamo", "beta", "standard"},
      {"", "tamo", "beta", "standard"},
      {"Varnet-Verified", "tamo", "beta", "standard"},
      {"varnet-verified", "plain", "beta", "dual"},
      {"varnet-verified", "tamo", "alpha", "dual"},
      {"varnet-verified", "tamo-ide", "alpha", "standard"},
      {"varnet-verified", "app-security-kit", "alpha", "dual"},
      {"varnet-verified", "Security", "alpha", "standard"},
      {"varnet-verified", "tamo", "nobody", "standard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.strategy + " " + c.repo + " " + c.agent);
    Spinner s = NewSpinner(VarnetConfig{c.strategy, 0, ""}, roster());
    EXPECT_EQ(s.DeterminePlan(inRepo(c.repo), c.agent), c.want);
  }
}

TEST(SpinnerTest, FindsAgentsAndVerifierModels) {
  Spinner s = NewSpinner(VarnetConfig{}, roster());
  auto [name, agent, found] = s.FindByForgejoUser("bot-a");
  EXPECT_TRUE(found);
  EXPECT_EQ(name, "alpha");
  EXPECT_EQ(agent.Host, "a");
  // By name first, even though gamma's login differs.
  EXPECT_EQ(std::get<0>(s.FindByForgejoUser("gamma")), "gamma");
  // Several agents share a login: one of them.
  auto shared = std::get<0>(s.FindByForgejoUser("bot-shared"));
  EXPECT_TRUE(shared == "beta" || shared == "gamma");
  for (const char* login : {"", "Bot-A", "unknown"}) {
    auto [n, a, ok] = s.FindByForgejoUser(login);
    EXPECT_FALSE(ok) << login;
    EXPECT_EQ(n, "");
    EXPECT_EQ(a.Host, "");
  }

  EXPECT_EQ(s.GetVerifierModel("alpha"), "o3");
  EXPECT_EQ(s.GetVerifierModel("beta"), "gemini-1.5-pro");
  EXPECT_EQ(s.GetVerifierModel("nobody"), "gemini-1.5-pro");
}

TEST(SpinnerTest, AgentsSeqStopsWhenAskedAndWeaveComparesBytes) {
  Spinner s = NewSpinner(VarnetConfig{}, roster());
  std::vector<std::string> seen;
  s.AgentsSeq()([&](const std::string& name, const AgentConfig&) {
    seen.push_back(name);
    return true;
  });
  EXPECT_EQ(seen.size(), 3u);
  seen.clear();
  s.AgentsSeq()([&](const std::string& name, const AgentConfig&) {
    seen.push_back(name);
    return seen.size() < 2;
  });
  EXPECT_EQ(seen.size(), 2u);

  EXPECT_EQ(s.Weave(Context::Background(), "", ""), true);
  EXPECT_EQ(s.Weave(Context::Background(), "abc", "abd"), false);
  EXPECT_EQ(s.Weave(Context::Background(), "abc", "abc "), false);
  EXPECT_EQ(s.Weave(Context::Background(), std::string("a\0b", 3), std::string("a\0b", 3)), true);
}

}  // namespace
}  // namespace tamo::orchestrator
