#pragma once

// A started forge simulator with one organisation "acme", its repository
// "widgets" (branches "main" and "feature") and a client logged in with token "T".

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scm/forge/client.h"
#include "support/forge_sim/forge_sim.h"

namespace tamo::forge {

class ForgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    forgesim::Options opts;
    opts.token = "T";
    sim_ = std::make_unique<forgesim::ForgeSim>(opts);
    forgesim::Org org;
    org.name = "acme";
    org.members = {"admin"};
    sim_->AddOrg(org);
    forgesim::Repo repo;
    repo.owner = "acme";
    repo.name = "widgets";
    repo.branches = {{"main", std::string(40, 'a')}, {"feature", std::string(40, 'f')}};
    sim_->AddRepo(repo);
    ASSERT_FALSE(sim_->Start());
    auto c = New(sim_->URL(), "T");
    ASSERT_TRUE(c) << c.error().Text();
    client_.emplace(*c);
    sim_->ClearRequests();
  }

  const Client& client() const { return *client_; }
  forgesim::ForgeSim& sim() { return *sim_; }

  int64_t addPull(std::string title, std::string body = {}, std::string head = "feature") {
    forgesim::Issue p;
    p.title = std::move(title);
    p.body = std::move(body);
    p.head_ref = std::move(head);
    return sim_->AddPull("acme", "widgets", p);
  }

  int64_t addIssue(std::string title, std::vector<std::string> labels = {},
                   std::vector<std::string> assignees = {}) {
    forgesim::Issue i;
    i.title = std::move(title);
    i.labels = std::move(labels);
    i.assignees = std::move(assignees);
    return sim_->AddIssue("acme", "widgets", i);
  }

  // The requests received for `path` (decoded, below the host).
  std::vector<forgesim::LoggedRequest> requestsTo(const std::string& path) const {
    std::vector<forgesim::LoggedRequest> out;
    for (auto& r : sim_->Requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  std::unique_ptr<forgesim::ForgeSim> sim_;
  std::optional<Client> client_;
};

}  // namespace tamo::forge
