#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "scm/forge/client.h"
#include "support/forge_sim/forge_sim.h"

namespace tamo::jobrunner::testing {

// A forge simulator on 127.0.0.1 with one repository, fendrel/tamo, and a
// forge client logged in to it. Requests() excludes the client's version check.
class ForgeFixture : public ::testing::Test {
 protected:
  static constexpr const char* kToken = "sim-token-3f9a";

  void SetUp() override {
    forgesim::Options opts;
    opts.token = kToken;
    sim_ = std::make_unique<forgesim::ForgeSim>(opts);
    ASSERT_FALSE(sim_->Start());
    forgesim::Repo repo;
    repo.owner = "fendrel";
    repo.name = "tamo";
    sim_->AddRepo(repo);
    auto c = forge::New(sim_->URL(), kToken);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    forge_ = std::make_unique<forge::Client>(std::move(*c));
    sim_->ClearRequests();
  }
  void TearDown() override {
    forge_.reset();
    if (sim_) sim_->Stop();
  }

  int64_t addIssue(std::string title, std::string body, std::vector<std::string> labels = {},
                   std::vector<std::string> assignees = {}, std::string repo = "tamo") {
    forgesim::Issue i;
    i.title = std::move(title);
    i.body = std::move(body);
    i.labels = std::move(labels);
    i.assignees = std::move(assignees);
    return sim_->AddIssue("fendrel", repo, i);
  }
  // A pull request with head `sha` (none when empty).
  int64_t addPull(std::string body, std::string sha = {}, bool merged = false,
                  std::string state = "open", bool mergeable = true, std::string repo = "tamo") {
    forgesim::Issue p;
    p.title = "change";
    p.body = std::move(body);
    p.head_ref = "feature-" + std::to_string(++pulls_);
    p.head_sha = std::move(sha);
    p.merged = merged;
    p.state = merged ? "closed" : std::move(state);
    p.mergeable = mergeable;
    return sim_->AddPull("fendrel", repo, p);
  }
  void addStatus(std::string sha, std::string status, std::string context = "ci") {
    forgesim::Status s;
    s.sha = std::move(sha);
    s.status = std::move(status);
    s.context = std::move(context);
    sim_->AddStatus("fendrel", "tamo", s);
  }
  // Makes matching requests answer `status` (with Forgejo's empty error body
  // when `body` is empty); `times` < 0 means always.
  void fault(std::string method, std::string path, int status = 500, std::string body = {},
             int times = -1) {
    forgesim::Fault f;
    f.method = std::move(method);
    f.path = std::move(path);
    f.status = status;
    if (!body.empty()) f.body = std::move(body);
    f.times = times;
    sim_->AddFault(f);
  }
  // The requests received since the last ClearRequests, as "METHOD path".
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& r : sim_->Requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  std::vector<std::string> comments(int64_t number) const {
    std::vector<std::string> out;
    auto issue = sim_->GetIssue("fendrel", "tamo", number);
    if (issue)
      for (const auto& c : issue->comments) out.push_back(c.body);
    return out;
  }
  std::vector<std::string> labels(int64_t number) const {
    auto issue = sim_->GetIssue("fendrel", "tamo", number);
    return issue ? issue->labels : std::vector<std::string>{};
  }

  std::unique_ptr<forgesim::ForgeSim> sim_;
  std::unique_ptr<forge::Client> forge_;
  int pulls_ = 0;
};

}  // namespace tamo::jobrunner::testing
