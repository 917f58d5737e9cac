#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "io/local/medium.h"

extern char** environ;

namespace tamo::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The shape of the agent roster records: declared key names, text, flags, a list.
struct Agent {
  std::string Host, QueueDir, ForgejoUser, Model, Runner, VerifyModel, SecurityLevel;
  std::vector<std::string> Roles;
  bool DualRun = false, Active = false;
  std::string ApiURL, ApiKey;
};
Error DecodeConfig(const Value& v, Agent& a) {
  Fields f(v);
  f("host", a.Host)("queue_dir", a.QueueDir)("forgejo_user", a.ForgejoUser)("model", a.Model);
  f("runner", a.Runner)("verify_model", a.VerifyModel)("security_level", a.SecurityLevel);
  f("roles", a.Roles)("dual_run", a.DualRun)("active", a.Active)("api_url", a.ApiURL);
  f("api_key", a.ApiKey);
  return f.Done();
}
struct Varnet {
  std::string Strategy;
  double ValidationThreshold = 0;
  std::string SigningKeyPath;
};
Error DecodeConfig(const Value& v, Varnet& o) {
  Fields f(v);
  f("strategy", o.Strategy)("validation_threshold", o.ValidationThreshold);
  f("signing_key_path", o.SigningKeyPath);
  return f.Done();
}
struct Whole {
  std::string ForgeURL;
  std::map<std::string, Agent> Agents;
};
Error DecodeConfig(const Value& v, Whole& w) {
  Fields f(v);
  json::Value forge, agentci;
  f("forge", forge)("agentci", agentci);
  Fields ff{forge}, fa{agentci};
  ff("url", w.ForgeURL);
  fa("agents", w.Agents);
  if (Error e = f.Done()) return e;
  if (Error e = ff.Done()) return e;
  return fa.Done();
}

constexpr const char* kRoster = R"(forge:
  url: https://forge.example
  token: abc
agentci:
  varnet:
    strategy: varnet-verified
    validation_threshold: 0.9
  agents:
    charon:
      host: claude@charon
      queue_dir: /srv/queue
      forgejo_user: charon-bot
      model: opus
      roles: [coder, reviewer]
      dual_run: true
      active: true
    Athena:
      host: athena.local
      active: "false"
      roles: ""
)";

// A fresh HOME and no TAMO_CONFIG_ variables for every test.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> ours;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      if (entry.starts_with("TAMO_CONFIG_")) ours.push_back(entry.substr(0, entry.find('=')));
    }
    for (const auto& name : ours) ::unsetenv(name.c_str());
    std::string tmpl = (fs::temp_directory_path() / "tamo-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = fs::canonical(tmpl);
    if (const char* h = std::getenv("HOME")) home_ = h;
    ::setenv("HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    for (const auto& name : set_) ::unsetenv(name.c_str());
    if (home_) ::setenv("HOME", home_->c_str(), 1);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void env(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    set_.push_back(name);
  }
  std::string file(const std::string& name, const std::string& content) {
    fs::path p = dir_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
    return p.string();
  }
  std::unique_ptr<Config> open(const std::string& path) {
    auto c = New({WithPath(path)});
    EXPECT_TRUE(c) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }
  template <class T>
  T get(const Config& c, std::string_view key) {
    T out{};
    Error e = c.Get(key, out);
    EXPECT_FALSE(e) << e.Text();
    return out;
  }

  fs::path dir_;
  std::optional<std::string> home_;
  std::vector<std::string> set_;
};

TEST_F(ConfigTest, EveryFormatIsReadByItsExtension) {
  struct Case {
    const char* name;
    const char* content;
  } cases[] = {
      {"c.yaml", "forge:\n  url: https://f\n  port: 3000\n"},
      {"c.YML", "forge: {url: https://f, port: '3000'}\n"},
      {"config", "Forge:\n  URL: https://f\n  port: 3000\n"},
      {"c.json", R"({"forge": {"url": "https://f", "port": 3000}})"},
      {"c.Json", R"({"FORGE": {"Url": "https://f", "port": "3000"}})"},
      {"c.toml", "[forge]\nurl = \"https://f\"\nport = 3000\n"},
      {".env", "# settings\nforge.url=https://f\nexport forge.port = \"3000\" # the port\n"},
      {"c.dotenv", "FORGE.URL='https://f'\nFORGE.PORT=3000\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = open(file(std::string("f/") + c.name, c.content));
    ASSERT_TRUE(cfg);
    EXPECT_EQ(get<std::string>(*cfg, "forge.url"), "https://f");
    EXPECT_EQ(get<int>(*cfg, "forge.port"), 3000);
    EXPECT_EQ(get<std::string>(*cfg, "FORGE.Port"), "3000");
  }
}

TEST_F(ConfigTest, LoadFailuresReadAsAChain) {
  std::string ini = file("c.ini", "[forge]\nurl=x\n");
  std::string dotted = file("c.", "forge: {url: x}\n");
  std::string bad = file("bad.yaml", "forge: [unclosed\n");
  std::string badEnv = file("bad.env", "just words\n");
  fs::create_directories(dir_ / "unreadable.yaml");  // exists, but reading it fails
  std::string unreadable = (dir_ / "unreadable.yaml").string();
  struct Case {
    std::string path, prefix, rest;
  } cases[] = {
      {ini, "failed to parse config file (f): ", ": Unsupported Config Type \"ini\""},
      {dotted, "failed to parse config file (f): ", ": Unsupported Config Type \"\""},
      {bad, "failed to parse config file (f): ", ": yaml: "},
      {badEnv, "failed to parse config file (f): ", ": dotenv: line 1: expected NAME=value"},
      {unreadable, "failed to read config file: ", ": read " + unreadable + ": is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto cfg = New({WithPath(c.path)});
    ASSERT_FALSE(cfg);
    std::string want =
        "config.New: failed to load config file: config.LoadFile: " + c.prefix + c.path + c.rest;
    EXPECT_EQ(cfg.error().Text().substr(0, want.size()), want) << cfg.error().Text();
    EXPECT_EQ(log::FormatStackTrace(cfg.error()), "config.New -> config.LoadFile");
  }
}

// Nine levels of nine references each: a few hundred bytes that expand to 9^9 scalars.
std::string AliasBomb(const std::string& tail) {
  std::string text =
      "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  for (char level = 'b'; level <= 'i'; ++level) {
    std::string prev = std::string("*") + static_cast<char>(level - 1);
    text += std::string(1, level) + ": &" + level + " [";
    for (int i = 0; i < 9; ++i) text += (i ? "," : "") + prev;
    text += "]\n";
  }
  return text + tail;
}

TEST_F(ConfigTest, AliasExpansionIsBounded) {
  const std::string limit = "yaml: document expands to more than 100000 nodes (through aliases)";
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"bomb.yaml", AliasBomb("")},
           {"key.yaml", AliasBomb("? *i\n: x\n")},  // written out whole as a key
           {"narrow.yaml", "a: &a [x, x]\n" + [] {
              std::string t;  // 2^17 leaves through seventeen small levels
              for (int i = 1; i <= 17; ++i)
                t += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [*" +
                     (i == 1 ? std::string("a") : "l" + std::to_string(i - 1)) + ", *" +
                     (i == 1 ? std::string("a") : "l" + std::to_string(i - 1)) + "]\n";
              return t;
            }()}}) {
    SCOPED_TRACE(name);
    std::string path = file(name, text);
    auto cfg = New({WithPath(path)});
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().Text(),
              "config.New: failed to load config file: config.LoadFile: "
              "failed to parse config file (f): " +
                  path + ": " + limit);
  }
  // Aliases within the bound still expand.
  auto cfg = open(file("ok.yaml", "base: &b {model: m, roles: [x, y]}\none: *b\ntwo: *b\n"));
  EXPECT_EQ(get<std::string>(*cfg, "two.model"), "m");
  EXPECT_EQ(get<std::vector<std::string>>(*cfg, "one.roles"), (std::vector<std::string>{"x", "y"}));
}

TEST_F(ConfigTest, DefaultPathIsInTheHomeDirectory) {
  file(".tamo/config.yaml", "forge:\n  url: from-home\n");
  auto c = New();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->Path(), (dir_ / ".tamo/config.yaml").string());
  EXPECT_EQ(get<std::string>(**c, "forge.url"), "from-home");

  ::unsetenv("HOME");
  auto none = New();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(),
            "config.New: failed to determine home directory: $HOME is not defined");
  // An explicit path needs no home directory.
  EXPECT_TRUE(New({WithPath((dir_ / "absent.yaml").string())}));
}

TEST_F(ConfigTest, EnvironmentOverridesKeyByKey) {
  auto missing = open((dir_ / "absent.yaml").string());
  std::string url;
  Error e = missing->Get("forge.url", url);
  EXPECT_EQ(e.Text(), "config.Get: key not found: forge.url");
  EXPECT_EQ(log::Op(e), "config.Get");

  env("TAMO_CONFIG_FORGE_URL", "https://env.example");
  EXPECT_EQ(get<std::string>(*missing, "forge.url"), "https://env.example");
  EXPECT_EQ(get<std::string>(*missing, "Forge.URL"), "https://env.example");
  env("TAMO_CONFIG_FORGE_URL", "");
  EXPECT_EQ(missing->Get("forge.url", url).Text(), "config.Get: key not found: forge.url")
      << "an empty variable counts as unset";

  auto cfg = open(file("c.yaml", kRoster));
  EXPECT_EQ(get<std::string>(*cfg, "forge.url"), "https://forge.example");
  env("TAMO_CONFIG_FORGE_URL", "https://env.example");
  EXPECT_EQ(get<std::string>(*cfg, "forge.url"), "https://env.example");
  EXPECT_EQ(get<Whole>(*cfg, "").ForgeURL, "https://env.example");
  EXPECT_EQ(cfg->All().at("forge").at("url"), "https://env.example");
}

TEST_F(ConfigTest, TextFromTheEnvironmentDecodesLeniently) {
  auto cfg = open((dir_ / "absent.yaml").string());
  env("TAMO_CONFIG_A_FLAG", "true");
  env("TAMO_CONFIG_A_COUNT", "12");
  env("TAMO_CONFIG_A_WAIT", "30s");
  env("TAMO_CONFIG_A_ROLES", "coder,reviewer");
  EXPECT_TRUE(get<bool>(*cfg, "a.flag"));
  EXPECT_EQ(get<int>(*cfg, "a.count"), 12);
  EXPECT_EQ(get<double>(*cfg, "a.count"), 12.0);
  EXPECT_EQ(get<std::chrono::seconds>(*cfg, "a.wait"), 30s);
  EXPECT_EQ(get<std::vector<std::string>>(*cfg, "a.roles"),
            (std::vector<std::string>{"coder", "reviewer"}));
  bool flag = false;
  env("TAMO_CONFIG_A_FLAG", "sometimes");
  Error e = cfg->Get("a.flag", flag);
  EXPECT_EQ(e.Text(),
            R"(config.Get: failed to unmarshal key: a.flag: cannot parse "sometimes" as bool)");
}

TEST_F(ConfigTest, RosterFromFileAndEnvironment) {
  auto cfg = open(file("config.yaml", kRoster));
  env("TAMO_CONFIG_AGENTCI_AGENTS_CHARON_HOST", "claude@charon-2");
  env("TAMO_CONFIG_AGENTCI_AGENTS_ATHENA_ACTIVE", "true");
  env("TAMO_CONFIG_AGENTCI_AGENTS_ATHENA_MODEL", "adds-nothing");  // not a file key
  env("TAMO_CONFIG_AGENTCI_AGENTS_GHOST_HOST", "nowhere");         // not an agent

  auto roster = get<std::map<std::string, Agent>>(*cfg, "agentci.agents");
  ASSERT_EQ(roster.size(), 2u);
  const Agent& charon = roster.at("charon");
  EXPECT_EQ(charon.Host, "claude@charon-2");
  EXPECT_EQ(charon.QueueDir, "/srv/queue");
  EXPECT_EQ(charon.ForgejoUser, "charon-bot");
  EXPECT_EQ(charon.Model, "opus");
  EXPECT_EQ(charon.Roles, (std::vector<std::string>{"coder", "reviewer"}));
  EXPECT_TRUE(charon.DualRun);
  EXPECT_TRUE(charon.Active);
  const Agent& athena = roster.at("athena");  // names are keys, so lower-cased
  EXPECT_EQ(athena.Host, "athena.local");
  EXPECT_TRUE(athena.Active);
  EXPECT_EQ(athena.Model, "");
  EXPECT_TRUE(athena.Roles.empty());

  auto varnet = get<Varnet>(*cfg, "agentci.varnet");
  EXPECT_EQ(varnet.Strategy, "varnet-verified");
  EXPECT_DOUBLE_EQ(varnet.ValidationThreshold, 0.9);

  // Single keys below the roster read the same overrides.
  EXPECT_EQ(get<std::string>(*cfg, "agentci.agents.charon.host"), "claude@charon-2");
  EXPECT_TRUE(get<bool>(*cfg, "agentci.agents.athena.active"));

  auto whole = get<Whole>(*cfg, "");
  EXPECT_EQ(whole.Agents.size(), 2u);
  EXPECT_EQ(whole.Agents.at("charon").Host, "claude@charon-2");
}

TEST_F(ConfigTest, RosterOverridesWithoutAFileAddNothing) {
  auto cfg = open((dir_ / "absent.yaml").string());
  env("TAMO_CONFIG_AGENTCI_AGENTS_CHARON_HOST", "claude@charon");
  std::map<std::string, Agent> roster;
  EXPECT_EQ(cfg->Get("agentci.agents", roster).Text(), "config.Get: key not found: agentci.agents");
  EXPECT_TRUE(cfg->All().empty());
}

TEST_F(ConfigTest, WrongShapeFailsToUnmarshal) {
  auto cfg = open(file("c.yaml", kRoster + std::string("    broken:\n      active: maybe\n")));
  std::string text;
  EXPECT_EQ(cfg->Get("forge", text).Text(),
            "config.Get: failed to unmarshal key: forge: expected text, got object");
  std::map<std::string, Agent> roster;
  EXPECT_EQ(
      cfg->Get("agentci.agents", roster).Text(),
      R"(config.Get: failed to unmarshal key: agentci.agents: 'broken.active' cannot parse "maybe" as bool)");
  Varnet v;
  EXPECT_EQ(cfg->Get("forge.url", v).Text(),
            "config.Get: failed to unmarshal key: forge.url: expected a map, got string");
  std::vector<int> numbers;
  EXPECT_EQ(cfg->Get("", numbers).Text(),
            "config.Get: failed to unmarshal full config: expected a list, got a map");
}

TEST_F(ConfigTest, FilesMergeDeeply) {
  auto cfg = open(file("a.yaml", kRoster));
  io::local::Medium root("/");
  ASSERT_FALSE(cfg->LoadFile(root, file("b.json", R"({"forge": {"URL": "https://second"},
      "agentci": {"agents": {"charon": {"model": "haiku"}, "new": {"host": "h"}}}})")));
  EXPECT_EQ(get<std::string>(*cfg, "forge.url"), "https://second");
  EXPECT_EQ(get<std::string>(*cfg, "forge.token"), "abc");
  auto roster = get<std::map<std::string, Agent>>(*cfg, "agentci.agents");
  EXPECT_EQ(roster.size(), 3u);
  EXPECT_EQ(roster["charon"].Model, "haiku");
  EXPECT_EQ(roster["charon"].Host, "claude@charon");
  EXPECT_EQ(roster["new"].Host, "h");
}

TEST_F(ConfigTest, YamlScalarsKeepTheirKinds) {
  auto cfg = open(file("k.yaml", "a: 010\nb: '010'\nc: 1.50\nd: yes\ne: ~\nf: true\ng: 0x10\n"));
  json::Object all = cfg->All();
  EXPECT_EQ(all.at("a"), 10);
  EXPECT_EQ(all.at("b"), "010");
  EXPECT_EQ(all.at("c"), 1.5);
  EXPECT_EQ(all.at("d"), "yes");
  EXPECT_TRUE(all.at("e").is_null());
  EXPECT_EQ(all.at("f"), true);
  EXPECT_EQ(all.at("g"), 16);
  std::string s;
  EXPECT_TRUE(cfg->Get("e", s)) << "a null value counts as not set";
}

TEST_F(ConfigTest, SetCommitAndPath) {
  std::string path = file("w.yaml", "forge:\n  url: old\n  token: t\n");
  auto cfg = open(path);
  env("TAMO_CONFIG_FORGE_TOKEN", "from-env");
  ASSERT_FALSE(cfg->Set("Forge.URL", "new"));
  ASSERT_FALSE(cfg->Set("extra.list", json::Array{"a", "b"}));
  EXPECT_TRUE(cfg->Set("", 1));
  EXPECT_EQ(get<std::string>(*cfg, "forge.url"), "new");
  ASSERT_FALSE(cfg->Commit());
  EXPECT_EQ(cfg->Path(), path);
  ::unsetenv("TAMO_CONFIG_FORGE_TOKEN");
  auto reread = open(path);
  EXPECT_EQ(get<std::string>(*reread, "forge.url"), "new");
  EXPECT_EQ(get<std::string>(*reread, "forge.token"), "t") << "no environment value is written";
  EXPECT_EQ(get<std::vector<std::string>>(*reread, "extra.list"),
            (std::vector<std::string>{"a", "b"}));
}

TEST_F(ConfigTest, GetRunsSafelyDuringLoads) {
  std::string a = file("a.yaml", "forge:\n  url: one\n  n: 1\n");
  std::string b = file("b.yaml", "forge:\n  url: two\n  n: 2\n");
  auto cfg = open(a);
  io::local::Medium root("/");
  std::atomic<bool> stop{false};
  std::thread loader([&] {
    for (int i = 0; i < 200; ++i) EXPECT_FALSE(cfg->LoadFile(root, i % 2 ? a : b));
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        // Each load replaces both keys at once, so a read never sees a mix.
        json::Object all = cfg->All();
        const auto& forge = all.at("forge").as_object();
        EXPECT_EQ(forge.at("url") == "one", forge.at("n") == 1);
        std::string url;
        EXPECT_FALSE(cfg->Get("forge.url", url));
      }
    });
  }
  loader.join();
  for (auto& r : readers) r.join();
}

}  // namespace
}  // namespace tamo::config
