#pragma once

// What the end-to-end tests of headless mode share: HTTP helpers and a fixture
// with its own HOME and a started forge simulator.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "net/http_client.h"
#include "support/files.h"
#include "support/forge_sim/forge_sim.h"
#include "support/program/program.h"

namespace tamo::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline constexpr const char* kToken = "e2e-secret-token";

struct Reply {
  int status = 0;
  std::string body;
  net::Headers headers;
};

inline Reply Http(const std::string& method, const std::string& url, const std::string& body = "",
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
  net::HttpClient client({.timeout = 30s});
  net::ClientRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  for (auto& [k, v] : headers) req.headers.Set(k, v);
  auto r = client.Do(Context::Background(), req);
  if (!r) return {0, r.error().Text(), {}};
  return {r->status, r->body, r->headers};
}

inline Reply Call(const std::string& body,
                  std::vector<std::pair<std::string, std::string>> h = {}) {
  return Http("POST", "http://127.0.0.1:9877/mcp/call", body, std::move(h));
}

// The repository demo/app with the epic #1 (labelled "epic", `tasks` its
// body) and its first child #2.
inline void SeedEpic(forgesim::ForgeSim& sim, const std::string& tasks,
                     const forgesim::Issue& child = {.title = "child"}) {
  sim.AddRepo({.owner = "demo", .name = "app"});
  forgesim::Issue epic;
  epic.title = "Epic";
  epic.labels = {"epic"};
  epic.body = tasks;
  ASSERT_EQ(sim.AddIssue("demo", "app", epic), 1);
  ASSERT_EQ(sim.AddIssue("demo", "app", child), 2);
}

class HeadlessE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() /
            fs::path("tamo-e2e-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(home_);
    sim_.SetToken(kToken);
    ASSERT_FALSE(sim_.Start());
  }
  void TearDown() override {
    sim_.Stop();
    fs::remove_all(home_);
  }

  std::map<std::string, std::string> Env(std::string repos = "demo/app") const {
    return {{"HOME", home_.string()},
            {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
            {"FORGE_URL", sim_.URL()},
            {"FORGE_TOKEN", kToken},
            {"TAMO_REPOS", repos},
            {"TAMO_API_URL", "http://127.0.0.1:1"}};
  }
  std::unique_ptr<Program> Start(std::map<std::string, std::string> env,
                                 std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{TAMO_IDE_BINARY, "--headless"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Program>(args, std::move(env));
  }
  bool WaitServing(const Program& p) const {
    return p.WaitForOutput("Polling ", 20s) &&
           Eventually([] { return Http("GET", "http://127.0.0.1:9877/mcp").status == 200; }, 10s);
  }

  static inline int counter_ = 0;
  fs::path home_;
  forgesim::ForgeSim sim_;
};

}  // namespace tamo::testing
