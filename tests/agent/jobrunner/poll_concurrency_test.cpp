// Polls that overlap their forge requests: repositories side by side, commit
// statuses side by side, the results in the order of a one-at-a-time poll, each
// repository's journal in the order of its actions, and a forge that sheds load.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "agent/jobrunner/forge_fixture.h"
#include "agent/jobrunner/forgejo/source.h"
#include "agent/jobrunner/handlers/send_fix_command.h"
#include "agent/jobrunner/journal.h"
#include "agent/jobrunner/log_capture.h"
#include "agent/jobrunner/poller.h"
#include "base/json.h"

namespace tamo::jobrunner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using forgesim::LoggedRequest;

class PollConcurrencyTest : public testing::ForgeFixture {
 protected:
  void SetUp() override {
    ForgeFixture::SetUp();
    if (!forge_) return;
    forgesim::Repo other;
    other.owner = "fendrel";
    other.name = "other";
    sim_->AddRepo(other);
  }

  // In each repository an epic over: a child with a conflicting pull request,
  // an assigned child without one, and two children whose mergeable pull
  // requests need their commit status; the checklist lists them out of number
  // order. Returns the children in checklist order.
  std::vector<int64_t> addEpic(const std::string& repo) {
    const int64_t a = addIssue("a", "", {}, {}, repo);
    const int64_t b = addIssue("b", "", {}, {"bot"}, repo);
    const int64_t c = addIssue("c", "", {}, {}, repo);
    const int64_t d = addIssue("d", "", {}, {}, repo);
    addPull(fmt::format("Closes #{}", a), "sha-a-" + repo, false, "open", false, repo);
    addPull(fmt::format("Closes #{}", c), "sha-c-" + repo, false, "open", true, repo);
    addPull(fmt::format("Closes #{}", d), "sha-d-" + repo, false, "open", true, repo);
    forgesim::Status ok;
    ok.sha = "sha-c-" + repo;
    ok.status = "success";
    ok.context = "ci";
    sim_->AddStatus("fendrel", repo, ok);
    forgesim::Status bad = ok;
    bad.sha = "sha-d-" + repo;
    bad.status = "failure";
    sim_->AddStatus("fendrel", repo, bad);
    addIssue("Epic", fmt::format("- [ ] #{}\n- [ ] #{}\n- [ ] #{}\n- [ ] #{}\n", d, b, a, c),
             {"epic"}, {}, repo);
    return {d, b, a, c};
  }
  // What a one-at-a-time poll yields for those epics, as "repo#child status".
  static std::vector<std::string> expected(
      const std::vector<std::pair<std::string, std::vector<int64_t>>>& epics) {
    std::vector<std::string> out;
    for (const auto& [repo, kids] : epics) {
      out.push_back(fmt::format("{}#{} FAILURE", repo, kids[0]));
      out.push_back(fmt::format("{}#{} coding", repo, kids[1]));
      out.push_back(fmt::format("{}#{} ", repo, kids[2]));
      out.push_back(fmt::format("{}#{} SUCCESS", repo, kids[3]));
    }
    return out;
  }
  static std::vector<std::string> shown(const std::vector<PipelineSignal>& signals) {
    std::vector<std::string> out;
    for (const auto& s : signals) {
      out.push_back(fmt::format("{}#{} {}", s.RepoName, s.ChildNumber,
                                s.NeedsCoding ? "coding" : s.CheckStatus));
    }
    return out;
  }
  std::vector<LoggedRequest> requestsTo(const std::string& path) const {
    std::vector<LoggedRequest> out;
    for (const auto& r : sim_->Requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  static bool overlap(const LoggedRequest& x, const LoggedRequest& y) {
    return x.received < y.answered && y.received < x.answered;
  }

  testing::LogCapture logs_;
};

TEST_F(PollConcurrencyTest, SlowRepositoriesArePolledSideBySideInTheirOrder) {
  auto tamo = addEpic("tamo");
  auto other = addEpic("other");
  sim_->SetDelay(100ms);
  sim_->ClearRequests();

  forgejo::ForgejoSource source({"fendrel/tamo", "fendrel/other"}, *forge_);
  auto got = source.Poll(Context::Background());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(shown(*got), expected({{"tamo", tamo}, {"other", other}}));

  // Both repositories' issue listings were in flight at the same time.
  auto issues_tamo = requestsTo("/api/v1/repos/fendrel/tamo/issues");
  auto issues_other = requestsTo("/api/v1/repos/fendrel/other/issues");
  ASSERT_EQ(issues_tamo.size(), 1u);
  ASSERT_EQ(issues_other.size(), 1u);
  EXPECT_TRUE(overlap(issues_tamo[0], issues_other[0]));
  // And within one repository, the two commit statuses.
  auto c = requestsTo("/api/v1/repos/fendrel/tamo/commits/sha-c-tamo/status");
  auto d = requestsTo("/api/v1/repos/fendrel/tamo/commits/sha-d-tamo/status");
  ASSERT_EQ(c.size(), 1u);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_TRUE(overlap(c[0], d[0]));

  // One repository at a time, the same signals, and nothing overlaps across
  // repositories.
  sim_->ClearRequests();
  forgejo::ForgejoSource serial({"fendrel/tamo", "fendrel/other"}, *forge_, 1);
  auto again = serial.Poll(Context::Background());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(shown(*again), shown(*got));
  issues_tamo = requestsTo("/api/v1/repos/fendrel/tamo/issues");
  issues_other = requestsTo("/api/v1/repos/fendrel/other/issues");
  ASSERT_EQ(issues_tamo.size(), 1u);
  ASSERT_EQ(issues_other.size(), 1u);
  EXPECT_FALSE(overlap(issues_tamo[0], issues_other[0]));
}

TEST_F(PollConcurrencyTest, EachRepositorysJournalFollowsItsActions) {
  // Conflicting pull requests, listed out of number order: one fix request each.
  std::map<std::string, std::vector<int64_t>> order;
  for (std::string repo : {"tamo", "other"}) {
    std::vector<int64_t> kids;
    for (int i = 0; i < 4; ++i) {
      const int64_t child = addIssue("child", "", {}, {}, repo);
      addPull(fmt::format("Closes #{}", child), fmt::format("sha-{}-{}", repo, i), false, "open",
              false, repo);
      kids.push_back(child);
    }
    std::swap(kids[0], kids[3]);
    std::swap(kids[1], kids[2]);
    std::string body;
    for (int64_t k : kids) body += fmt::format("- [ ] #{}\n", k);
    addIssue("Epic", body, {"epic"}, {}, repo);
    order[repo] = kids;
  }
  sim_->SetDelay(20ms);

  const fs::path dir = fs::temp_directory_path() / fmt::format("tamo-pollconc-{}", ::getpid());
  fs::remove_all(dir);
  auto journal = Journal::NewJournal(dir.string());
  ASSERT_TRUE(journal.has_value());
  forgejo::ForgejoSource source({"fendrel/tamo", "fendrel/other"}, *forge_);
  auto fix = handlers::NewSendFixCommandHandler(*forge_);
  Poller p({&source}, {fix.get()}, journal->get(), std::chrono::seconds(60), false);
  ASSERT_FALSE(p.RunOnce(Context::Background()));

  for (const auto& [repo, kids] : order) {
    std::vector<std::string> lines;
    for (const auto& f : fs::recursive_directory_iterator(dir / "fendrel" / repo)) {
      if (!f.is_regular_file()) continue;
      std::ifstream in(f.path());
      for (std::string line; std::getline(in, line);) {
        auto v = json::Parse(line);
        ASSERT_TRUE(v.has_value()) << "a broken journal line: " << line;
        const auto& o = v->as_object();
        lines.push_back(fmt::format("{} {}", o.at("action").as_string(), o.at("child").as_int64()));
      }
    }
    std::vector<std::string> want;
    for (int64_t k : kids) want.push_back(fmt::format("send_fix_command {}", k));
    EXPECT_EQ(lines, want) << repo;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST_F(PollConcurrencyTest, AForgeSheddingLoadIsAskedAgainAfterRetryAfter) {
  auto tamo = addEpic("tamo");
  auto other = addEpic("other");
  const std::string listing = "/api/v1/repos/fendrel/tamo/issues";
  const std::string status = "/api/v1/repos/fendrel/other/commits/sha-c-other/status";
  forgesim::Fault busy;
  busy.method = "GET";
  busy.path = listing;
  busy.status = 429;
  busy.times = 1;
  busy.headers.Set("Retry-After", "1");
  sim_->AddFault(busy);
  forgesim::Fault down = busy;
  down.path = status;
  down.status = 503;
  down.headers = {};  // no Retry-After: the default wait
  sim_->AddFault(down);
  sim_->ClearRequests();

  forgejo::ForgejoSource source({"fendrel/tamo", "fendrel/other"}, *forge_);
  auto got = source.Poll(Context::Background());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(shown(*got), expected({{"tamo", tamo}, {"other", other}}));

  for (const std::string& path : {listing, status}) {
    auto asked = requestsTo(path);
    ASSERT_EQ(asked.size(), 2u) << path;
    EXPECT_NE(asked[0].status / 100, 2) << path;
    EXPECT_EQ(asked[1].status, 200) << path;
    EXPECT_GE(asked[1].received - asked[0].answered, 900ms) << path;
  }
  EXPECT_TRUE(logs_.Contains("forge is shedding load")) << ::testing::PrintToString(logs_.Lines());
}

TEST_F(PollConcurrencyTest, ShutdownEndsTheWaitForRetryAfter) {
  forgesim::Fault busy;
  busy.path = "/api/v1/repos/fendrel/tamo/issues";
  busy.status = 503;
  busy.headers.Set("Retry-After", "10");
  sim_->AddFault(busy);
  auto [ctx, cancel] = Context::Background().WithCancel();
  const forge::Client bound = forge_->WithContext(ctx);
  std::jthread stop([&] {
    while (sim_->Requests().empty()) std::this_thread::sleep_for(1ms);
    cancel();
  });
  auto r = bound.ListAllIssues("fendrel", "tamo", forge::ListIssuesOpts{"open", {}, 0, 0});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), ::testing::HasSubstr("context canceled"));
  EXPECT_EQ(sim_->Requests().size(), 1u);
}

}  // namespace
}  // namespace tamo::jobrunner
