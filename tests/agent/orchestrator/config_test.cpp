#include "agent/orchestrator/config.h"
#include "support/result_matchers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tamo::orchestrator {
namespace {

using tamo::testing::HasError;

namespace fs = std::filesystem;

// A configuration store over one YAML text in a temporary file.
class ConfigFile {
 public:
  explicit ConfigFile(const std::string& yaml) {
    path_ = fs::temp_directory_path() /
            ("agents_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++) + ".yaml");
    std::ofstream(path_) << yaml;
    auto c = config::New({config::WithPath(path_.string())});
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    if (c) config_ = std::move(*c);
  }
  ~ConfigFile() { fs::remove(path_); }
  const config::Config& operator*() const { return *config_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
  std::unique_ptr<config::Config> config_;
};

TEST(LoadAgentsTest, FillsDefaultsOfActiveAgentsOnly) {
  ConfigFile cfg(R"(
agentci:
  agents:
    alpha:
      host: alpha.example
      active: true
      forgejo_user: bot-alpha
      roles: [coder, reviewer]
      dual_run: true
    beta:
      host: beta.example
      queue_dir: /srv/queue
      model: opus
      runner: codex
      verify_model: o3
      active: true
    idle:
      active: false
)");
  auto agents = LoadAgents(*cfg);
  ASSERT_TRUE(agents.has_value()) << agents.error().Text();
  ASSERT_EQ(agents->size(), 3u);
  const AgentConfig& a = agents->at("alpha");
  EXPECT_EQ(a.Host, "alpha.example");
  EXPECT_EQ(a.QueueDir, "/home/claude/ai-work/queue");
  EXPECT_EQ(a.Model, "sonnet");
  EXPECT_EQ(a.Runner, "claude");
  EXPECT_EQ(a.ForgejoUser, "bot-alpha");
  EXPECT_EQ(a.Roles, (std::vector<std::string>{"coder", "reviewer"}));
  EXPECT_TRUE(a.DualRun);
  const AgentConfig& b = agents->at("beta");
  EXPECT_EQ(b.QueueDir, "/srv/queue");
  EXPECT_EQ(b.Model, "opus");
  EXPECT_EQ(b.Runner, "codex");
  EXPECT_EQ(b.VerifyModel, "o3");
  // The inactive agent is kept untouched: no host check, no defaults.
  EXPECT_EQ(agents->at("idle").QueueDir, "");

  auto active = LoadActiveAgents(*cfg);
  ASSERT_TRUE(active.has_value());
  EXPECT_EQ(active->size(), 2u);
  EXPECT_EQ(active->count("idle"), 0u);
}

TEST(LoadAgentsTest, ActiveAgentWithoutHostFailsTheWholeRoster) {
  ConfigFile cfg(
      "agentci:\n  agents:\n    ok:\n      host: h\n      active: true\n"
      "    broken:\n      active: true\n");
  EXPECT_THAT(LoadAgents(*cfg), HasError("agentci.LoadAgents: agent \"broken\": host is required"));
  EXPECT_THAT(LoadActiveAgents(*cfg),
              HasError("agentci.LoadAgents: agent \"broken\": host is required"));
}

TEST(LoadAgentsTest, MissingOrUndecodableRosterIsEmpty) {
  for (const char* yaml : {"forge:\n  url: http://x\n", "agentci:\n  agents: [a, b]\n",
                           "agentci:\n  agents:\n    a:\n      active: maybe\n"}) {
    SCOPED_TRACE(yaml);
    ConfigFile cfg(yaml);
    auto agents = LoadAgents(*cfg);
    ASSERT_TRUE(agents.has_value());
    EXPECT_TRUE(agents->empty());
  }
}

TEST(LoadVarnetConfigTest, AppliesDefaults) {
  struct Case {
    std::string yaml;
    std::string strategy;
    double threshold;
    std::string key;
  } cases[] = {
      {"other: 1\n", "direct", 0.85, ""},
      {"agentci:\n  varnet:\n    validation_threshold: 0\n", "direct", 0.85, ""},
      {"agentci:\n  varnet:\n    strategy: varnet-verified\n    validation_threshold: 0.5\n"
       "    signing_key_path: /k\n",
       "varnet-verified", 0.5, "/k"},
      {"agentci:\n  varnet: nonsense\n", "direct", 0.85, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    ConfigFile cfg(c.yaml);
    VarnetConfig v = LoadVarnetConfig(*cfg);
    EXPECT_EQ(v.Strategy, c.strategy);
    EXPECT_DOUBLE_EQ(v.ValidationThreshold, c.threshold);
    EXPECT_EQ(v.SigningKeyPath, c.key);
  }
}

}  // namespace
}  // namespace tamo::orchestrator
