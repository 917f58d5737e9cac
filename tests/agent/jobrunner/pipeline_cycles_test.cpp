// Whole cycles of the poller with the Forgejo source, the pipeline handlers and
// a journal against the forge simulator: what each cycle does on the forge and
// what it records, cycle after cycle.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "agent/jobrunner/forge_fixture.h"
#include "agent/jobrunner/forgejo/source.h"
#include "agent/jobrunner/handlers/enable_auto_merge.h"
#include "agent/jobrunner/handlers/publish_draft.h"
#include "agent/jobrunner/handlers/resolve_threads.h"
#include "agent/jobrunner/handlers/send_fix_command.h"
#include "agent/jobrunner/handlers/tick_parent.h"
#include "agent/jobrunner/journal.h"
#include "agent/jobrunner/log_capture.h"
#include "agent/jobrunner/poller.h"
#include "base/json.h"

namespace tamo::jobrunner {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

class PipelineCyclesTest : public testing::ForgeFixture {
 protected:
  void SetUp() override {
    ForgeFixture::SetUp();
    if (!forge_) return;
    dir_ = fs::temp_directory_path() /
           fmt::format("tamo-cycles-{}-{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    auto j = Journal::NewJournal(dir_.string());
    ASSERT_TRUE(j.has_value());
    journal_ = std::move(*j);
  }
  void TearDown() override {
    ForgeFixture::TearDown();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs `n` cycles with the daemon's handlers, as a fresh process would.
  void cycles(int n) {
    forgejo::ForgejoSource source({"fendrel/tamo"}, *forge_);
    auto publish = handlers::NewPublishDraftHandler(*forge_);
    auto fix = handlers::NewSendFixCommandHandler(*forge_);
    auto dismiss = handlers::NewDismissReviewsHandler(*forge_);
    auto merge = handlers::NewEnableAutoMergeHandler(*forge_);
    auto tick = handlers::NewTickParentHandler(*forge_);
    Poller p({&source}, {publish.get(), fix.get(), dismiss.get(), merge.get(), tick.get()},
             journal_.get(), std::chrono::seconds(60), false);
    for (int i = 0; i < n; ++i) ASSERT_FALSE(p.RunOnce(Context::Background()));
  }
  // The journalled actions, as "action child success".
  std::vector<std::string> journalled() const {
    std::vector<std::string> out;
    for (const auto& f : fs::recursive_directory_iterator(dir_)) {
      if (!f.is_regular_file()) continue;
      std::ifstream in(f.path());
      for (std::string line; std::getline(in, line);) {
        auto v = json::Parse(line);
        if (!v) continue;
        const auto& o = v->as_object();
        out.push_back(fmt::format("{} {} {}", o.at("action").as_string(), o.at("child").as_int64(),
                                  o.at("result").as_object().at("success").as_bool()));
      }
    }
    return out;
  }
  int64_t count(const std::string& request) const {
    auto r = requests();
    return std::count(r.begin(), r.end(), request);
  }

  fs::path dir_;
  std::unique_ptr<Journal> journal_;
  testing::LogCapture logs_;
};

TEST_F(PipelineCyclesTest, ActionsAreNeitherLostNorRepeated) {
  const int64_t conflicted = addIssue("conflicted", "");
  const int64_t merged = addIssue("merged", "");
  const int64_t busy = addIssue("busy", "");
  const int64_t prConflict = addPull(fmt::format("Closes #{}", conflicted), "sha-c", false, "open",
                                     false);
  const int64_t prMerged = addPull(fmt::format("Closes #{}", merged), "sha-m", true);
  const int64_t prBusy = addPull(fmt::format("Closes #{}", busy), "sha-b");
  addStatus("sha-b", "success");
  sim_->SetMergeOutcome("fendrel", "tamo", prBusy, forgesim::MergeOutcome{});
  const int64_t epic =
      addIssue("Epic", fmt::format("- [ ] #{}\n- [ ] #{}\n- [ ] #{}\n", conflicted, merged, busy),
               {"epic"});
  // The first close of the merged child fails.
  fault("PATCH", fmt::format("/api/v1/repos/fendrel/tamo/issues/{}", merged), 500, "", 1);
  sim_->ClearRequests();

  cycles(3);

  // One request for the conflict, however many cycles see it.
  EXPECT_THAT(comments(prConflict), ElementsAre("Can you fix the merge conflict?"));
  EXPECT_EQ(count(fmt::format("POST /api/v1/repos/fendrel/tamo/issues/{}/comments", prConflict)),
            1);
  // The merged child: closed, then ticked in the next cycle, then left alone.
  EXPECT_EQ(sim_->GetIssue("fendrel", "tamo", merged)->state, "closed");
  EXPECT_EQ(sim_->GetIssue("fendrel", "tamo", epic)->body,
            fmt::format("- [ ] #{}\n- [x] #{}\n- [ ] #{}\n", conflicted, merged, busy));
  EXPECT_EQ(count(fmt::format("PATCH /api/v1/repos/fendrel/tamo/issues/{}", merged)), 2);
  EXPECT_EQ(count(fmt::format("PATCH /api/v1/repos/fendrel/tamo/issues/{}", epic)), 1);
  // The refused merge: tried and journalled every cycle, reported once.
  EXPECT_EQ(count(fmt::format("POST /api/v1/repos/fendrel/tamo/pulls/{}/merge", prBusy)), 3);
  (void)prMerged;

  auto actions = journalled();
  std::sort(actions.begin(), actions.end());
  EXPECT_EQ(actions, (std::vector<std::string>{
                         fmt::format("enable_auto_merge {} false", busy),
                         fmt::format("enable_auto_merge {} false", busy),
                         fmt::format("enable_auto_merge {} false", busy),
                         fmt::format("send_fix_command {} true", conflicted),
                         fmt::format("tick_parent {} false", merged),
                         fmt::format("tick_parent {} true", merged),
                     }));
  auto reports = comments(epic);
  ASSERT_EQ(reports.size(), 4u) << ::testing::PrintToString(reports);
  EXPECT_EQ(std::count_if(reports.begin(), reports.end(),
                          [&](const std::string& r) {
                            return r.starts_with("**jobrunner** `enable_auto_merge` failed");
                          }),
            1);

  // A restarted daemon repeats neither the request nor the report.
  sim_->ClearRequests();
  cycles(1);
  EXPECT_EQ(comments(prConflict).size(), 1u);
  EXPECT_EQ(comments(epic).size(), 4u);
  EXPECT_EQ(count(fmt::format("POST /api/v1/repos/fendrel/tamo/pulls/{}/merge", prBusy)), 1);
}

}  // namespace
}  // namespace tamo::jobrunner
