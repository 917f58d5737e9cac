// Where the forge URL and token come from.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "scm/forge/config.h"

namespace tamo::forge {
namespace {

class ResolveConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() /
            ("forge-config-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(home_ / ".tamo");
    for (const char* name :
         {"HOME", "FORGE_URL", "FORGE_TOKEN", "TAMO_CONFIG_FORGE_URL", "TAMO_CONFIG_FORGE_TOKEN"}) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      ::unsetenv(name);
    }
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    for (const char* name :
         {"HOME", "FORGE_URL", "FORGE_TOKEN", "TAMO_CONFIG_FORGE_URL", "TAMO_CONFIG_FORGE_TOKEN"}) {
      ::unsetenv(name);
    }
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
    std::filesystem::remove_all(home_);
  }
  void writeConfig(const std::string& text) {
    std::ofstream(home_ / ".tamo" / "config.yaml") << text;
  }

  std::filesystem::path home_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(ResolveConfigTest, Precedence) {
  struct Case {
    std::string name;
    std::string file;  // config.yaml; empty: no file
    const char* env_url;
    const char* env_token;
    std::string flag_url, flag_token;
    std::string url, token;
  };
  const Case cases[] = {
      {"nothing", "", nullptr, nullptr, "", "", "http://localhost:4000", ""},
      {"file", "forge:\n  url: http://file:3000\n  token: ftok\n", nullptr, nullptr, "", "",
       "http://file:3000", "ftok"},
      {"env over file", "forge:\n  url: http://file:3000\n  token: ftok\n", "http://env", "etok",
       "", "", "http://env", "etok"},
      {"empty env keeps file", "forge:\n  url: http://file:3000\n  token: ftok\n", "", "", "", "",
       "http://file:3000", "ftok"},
      {"flag over env", "", "http://env", "etok", "http://flag", "", "http://flag", "etok"},
      {"flags over all", "forge:\n  url: http://file\n  token: ftok\n", "http://env", "etok",
       "http://flag", "gtok", "http://flag", "gtok"},
      {"unreadable file counts as empty", "forge: [unclosed\n", "", "etok", "", "",
       "http://localhost:4000", "etok"},
      {"url only in file", "forge:\n  url: http://file\n", nullptr, nullptr, "", "", "http://file",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(home_ / ".tamo" / "config.yaml");
    if (!c.file.empty()) writeConfig(c.file);
    if (c.env_url)
      ::setenv("FORGE_URL", c.env_url, 1);
    else
      ::unsetenv("FORGE_URL");
    if (c.env_token)
      ::setenv("FORGE_TOKEN", c.env_token, 1);
    else
      ::unsetenv("FORGE_TOKEN");
    auto r = ResolveConfig(c.flag_url, c.flag_token);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->URL, c.url);
    EXPECT_EQ(r->Token, c.token);
  }
}

TEST_F(ResolveConfigTest, StoreOverridesApplyToTheFileKeys) {
  writeConfig("forge:\n  url: http://file\n");
  ::setenv("TAMO_CONFIG_FORGE_URL", "http://store-env", 1);
  auto r = ResolveConfig("", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->URL, "http://store-env");
  ::setenv("FORGE_URL", "http://forge-env", 1);
  EXPECT_EQ(ResolveConfig("", "")->URL, "http://forge-env");
}

TEST_F(ResolveConfigTest, RequestDeadlines) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::string file;
    milliseconds timeout, connect;
  } cases[] = {
      {"none set", "", milliseconds(30000), milliseconds(10000)},
      {"longer than the connect default", "forge:\n  timeout: 1m30s\n", milliseconds(90000),
       milliseconds(10000)},
      {"shorter: it bounds the connection too", "forge:\n  timeout: 2500ms\n", milliseconds(2500),
       milliseconds(2500)},
      {"zero", "forge:\n  timeout: 0s\n", milliseconds(30000), milliseconds(10000)},
      {"negative", "forge:\n  timeout: -5s\n", milliseconds(30000), milliseconds(10000)},
      {"not a duration", "forge:\n  timeout: soon\n", milliseconds(30000), milliseconds(10000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(home_ / ".tamo" / "config.yaml");
    if (!c.file.empty()) writeConfig(c.file);
    auto r = ResolveConfig("", "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Timeout, c.timeout);
    EXPECT_EQ(r->ConnectTimeout, c.connect);
  }
  writeConfig("forge:\n  timeout: 45s\n");
  ::setenv("TAMO_CONFIG_FORGE_TIMEOUT", "3s", 1);
  auto r = ResolveConfig("", "");
  ::unsetenv("TAMO_CONFIG_FORGE_TIMEOUT");
  EXPECT_EQ(r->Timeout, milliseconds(3000));
}

}  // namespace
}  // namespace tamo::forge
