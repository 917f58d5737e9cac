#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agent/jobrunner/forge_fixture.h"
#include "agent/jobrunner/handlers/enable_auto_merge.h"
#include "agent/jobrunner/handlers/publish_draft.h"
#include "agent/jobrunner/handlers/resolve_threads.h"
#include "agent/jobrunner/handlers/send_fix_command.h"
#include "agent/jobrunner/handlers/tick_parent.h"

namespace tamo::jobrunner::handlers {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

PipelineSignal prSignal(int64_t pr, std::string state, std::string mergeable, std::string checks,
                        bool draft = false, int64_t total = 0, int64_t resolved = 0) {
  PipelineSignal s;
  s.EpicNumber = 1;
  s.ChildNumber = 2;
  s.PRNumber = pr;
  s.RepoOwner = "fendrel";
  s.RepoName = "tamo";
  s.PRState = std::move(state);
  s.Mergeable = std::move(mergeable);
  s.CheckStatus = std::move(checks);
  s.IsDraft = draft;
  s.ThreadsTotal = total;
  s.ThreadsResolved = resolved;
  return s;
}

class PipelineHandlersTest : public jobrunner::testing::ForgeFixture {
 protected:
  void SetUp() override {
    ForgeFixture::SetUp();
    if (!forge_) return;
    publish_ = NewPublishDraftHandler(*forge_);
    fix_ = NewSendFixCommandHandler(*forge_);
    dismiss_ = NewDismissReviewsHandler(*forge_);
    merge_ = NewEnableAutoMergeHandler(*forge_);
    tick_ = NewTickParentHandler(*forge_);
  }
  // The name of the first handler, in headless order, that matches.
  std::string first(const PipelineSignal& s) const {
    for (const JobHandler* h : std::vector<const JobHandler*>{
             publish_.get(), fix_.get(), dismiss_.get(), merge_.get(), tick_.get()}) {
      if (h->Match(s)) return h->Name();
    }
    return "";
  }
  static void expectResult(const Result<ActionResult>& r, const std::string& action, int64_t pr,
                           bool success) {
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->Action, action);
    EXPECT_EQ(r->RepoOwner, "fendrel");
    EXPECT_EQ(r->RepoName, "tamo");
    EXPECT_EQ(r->PRNumber, pr);
    EXPECT_EQ(r->Success, success) << r->Error;
    EXPECT_NE(r->Timestamp, SystemTime{});
    EXPECT_EQ(r->EpicNumber, 0);  // the poller's to fill
    EXPECT_EQ(r->Cycle, 0);
  }

  std::unique_ptr<PublishDraftHandler> publish_;
  std::unique_ptr<SendFixCommandHandler> fix_;
  std::unique_ptr<DismissReviewsHandler> dismiss_;
  std::unique_ptr<EnableAutoMergeHandler> merge_;
  std::unique_ptr<TickParentHandler> tick_;
};

TEST_F(PipelineHandlersTest, PriorityOfMatches) {
  struct Case {
    PipelineSignal s;
    std::string want;
  } cases[] = {
      {prSignal(1, "OPEN", "CONFLICTING", "FAILURE", false, 2, 0), "send_fix_command"},
      {prSignal(1, "OPEN", "MERGEABLE", "FAILURE", false, 2, 1), "send_fix_command"},
      {prSignal(1, "OPEN", "MERGEABLE", "SUCCESS", false, 2, 1), "dismiss_reviews"},
      {prSignal(1, "OPEN", "MERGEABLE", "SUCCESS", true), "publish_draft"},
      {prSignal(1, "OPEN", "MERGEABLE", "PENDING", true), ""},
      {prSignal(1, "OPEN", "MERGEABLE", "SUCCESS"), "enable_auto_merge"},
      {prSignal(1, "OPEN", "MERGEABLE", "SUCCESS", false, 1, 1), "enable_auto_merge"},
      {prSignal(1, "OPEN", "UNKNOWN", "SUCCESS"), ""},
      {prSignal(1, "OPEN", "MERGEABLE", "success"), ""},
      {prSignal(1, "CLOSED", "CONFLICTING", "FAILURE", true, 3, 0), ""},
      {prSignal(1, "MERGED", "UNKNOWN", "SUCCESS"), "tick_parent"},
      {prSignal(1, "merged", "UNKNOWN", "SUCCESS"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {} draft={} threads={}/{}", c.s.PRState, c.s.Mergeable,
                             c.s.CheckStatus, c.s.IsDraft, c.s.ThreadsResolved, c.s.ThreadsTotal));
    EXPECT_EQ(first(c.s), c.want);
  }
}

TEST_F(PipelineHandlersTest, PublishDraftAndItsFailure) {
  const int64_t pr = addPull("#2", "sha");
  auto ok =
      publish_->Execute(Context::Background(), prSignal(pr, "OPEN", "MERGEABLE", "SUCCESS", true));
  expectResult(ok, "publish_draft", pr, true);
  auto reqs = sim_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PATCH");
  EXPECT_EQ(reqs[0].body, "{\"draft\":false}");

  fault("PATCH", fmt::format("/api/v1/repos/fendrel/tamo/pulls/{}", pr), 422);
  auto failed = publish_->Execute(Context::Background(), prSignal(pr, "OPEN", "", "SUCCESS", true));
  expectResult(failed, "publish_draft", pr, false);
  EXPECT_EQ(failed->Error, "publish draft failed: forge.SetPRDraft: unexpected status 422");
}

TEST_F(PipelineHandlersTest, SendFixCommandCommentsOnThePullRequest) {
  const int64_t pr = addPull("#2", "sha");
  expectResult(fix_->Execute(Context::Background(),
                             prSignal(pr, "OPEN", "CONFLICTING", "FAILURE", false, 2, 0)),
               "send_fix_command", pr, true);
  expectResult(fix_->Execute(Context::Background(),
                             prSignal(pr, "OPEN", "MERGEABLE", "FAILURE", false, 2, 0)),
               "send_fix_command", pr, true);
  EXPECT_THAT(comments(pr),
              ElementsAre("Can you fix the merge conflict?", "Can you fix the code reviews?"));

  auto failed = fix_->Execute(Context::Background(), prSignal(777, "OPEN", "CONFLICTING", ""));
  expectResult(failed, "send_fix_command", 777, false);
  EXPECT_THAT(
      failed->Error,
      StartsWith("post comment failed: forge.CreateIssueComment: failed to create comment: "));
}

TEST_F(PipelineHandlersTest, DismissReviewsOnlyDismissesStaleChangeRequests) {
  const int64_t pr = addPull("#2", "sha");
  auto review = [&](std::string state, bool stale, bool dismissed) {
    forgesim::Review r;
    r.user = "reviewer";
    r.state = std::move(state);
    r.stale = stale;
    r.dismissed = dismissed;
    return sim_->AddReview("fendrel", "tamo", pr, r);
  };
  const int64_t staleChange = review("REQUEST_CHANGES", true, false);
  review("REQUEST_CHANGES", false, false);
  review("APPROVED", true, false);
  review("REQUEST_CHANGES", true, true);
  review("request_changes", true, false);

  auto ok = dismiss_->Execute(Context::Background(),
                              prSignal(pr, "OPEN", "MERGEABLE", "SUCCESS", false, 1, 0));
  expectResult(ok, "dismiss_reviews", pr, true);
  auto after = sim_->GetIssue("fendrel", "tamo", pr);
  ASSERT_TRUE(after.has_value());
  int dismissed = 0;
  for (const auto& r : after->reviews) {
    if (r.id == staleChange) {
      EXPECT_TRUE(r.dismissed);
      EXPECT_EQ(r.dismiss_message, "Automatically dismissed: review is stale after new commits");
    }
    dismissed += r.dismissed;
  }
  EXPECT_EQ(dismissed, 2);  // the new dismissal and the one that was already there

  // Two more stale change requests whose dismissals both fail.
  const int64_t a = review("REQUEST_CHANGES", true, false);
  const int64_t b = review("REQUEST_CHANGES", true, false);
  for (int64_t id : {a, b}) {
    fault("POST", fmt::format("/api/v1/repos/fendrel/tamo/pulls/{}/reviews/{}/dismissals", pr, id),
          403, "{\"message\":\"not allowed\",\"url\":\"\"}");
  }
  auto failed = dismiss_->Execute(Context::Background(), prSignal(pr, "OPEN", "", "", false, 1, 0));
  expectResult(failed, "dismiss_reviews", pr, false);
  EXPECT_EQ(failed->Error,
            "failed to dismiss 2 review(s): forge.DismissReview: failed to dismiss review: "
            "not allowed");

  // A failed listing is an error, not a result.
  fault("GET", fmt::format("/api/v1/repos/fendrel/tamo/pulls/{}/reviews", pr), 500);
  auto err = dismiss_->Execute(Context::Background(), prSignal(pr, "OPEN", "", "", false, 1, 0));
  ASSERT_FALSE(err.has_value());
  EXPECT_THAT(
      err.error().Text(),
      StartsWith("dismiss_reviews: list reviews: forge.ListPRReviews: failed to list reviews"));
  EXPECT_TRUE(err.error().Unwrap());
}

TEST_F(PipelineHandlersTest, EnableAutoMergeSquashesAndReportsRefusals) {
  const int64_t pr = addPull("#2", "sha");
  expectResult(merge_->Execute(Context::Background(), prSignal(pr, "OPEN", "MERGEABLE", "SUCCESS")),
               "enable_auto_merge", pr, true);
  auto merged = sim_->GetIssue("fendrel", "tamo", pr);
  ASSERT_TRUE(merged.has_value());
  EXPECT_TRUE(merged->merged);
  EXPECT_EQ(merged->merge_style, "squash");
  EXPECT_TRUE(merged->head_deleted);

  const int64_t refused = addPull("#3", "sha2");
  sim_->SetMergeOutcome("fendrel", "tamo", refused, forgesim::MergeOutcome{});
  auto failed =
      merge_->Execute(Context::Background(), prSignal(refused, "OPEN", "MERGEABLE", "SUCCESS"));
  expectResult(failed, "enable_auto_merge", refused, false);
  EXPECT_THAT(failed->Error, StartsWith("merge failed: forge.MergePullRequest: "));
}

TEST_F(PipelineHandlersTest, TickParentTicksOnlyTheChildsOwnItem) {
  const int64_t child = 5;
  const int64_t epic = addIssue("Epic", "- [ ] #50\n- [ ] #51\n- [ ] #5\n- [ ] #5\n", {"epic"});
  for (int i = 2; i <= 5; ++i) addIssue("filler", "");  // issue numbers up to 5 exist
  PipelineSignal s = prSignal(9, "MERGED", "UNKNOWN", "SUCCESS");
  s.EpicNumber = epic;
  s.ChildNumber = child;
  ASSERT_EQ(sim_->GetIssue("fendrel", "tamo", child)->state, "open");

  expectResult(tick_->Execute(Context::Background(), s), "tick_parent", 9, true);
  EXPECT_EQ(sim_->GetIssue("fendrel", "tamo", epic)->body,
            "- [ ] #50\n- [ ] #51\n- [x] #5\n- [ ] #5\n");
  EXPECT_EQ(sim_->GetIssue("fendrel", "tamo", child)->state, "closed");
}

TEST_F(PipelineHandlersTest, TickParentFailurePaths) {
  const int64_t epic = addIssue("Epic", "- [x] #3\n- [ ] #4\n- [ ] #2\n", {"epic"});
  addIssue("two", "");
  addIssue("three", "");
  addIssue("four", "");
  PipelineSignal s = prSignal(9, "MERGED", "UNKNOWN", "SUCCESS");
  s.EpicNumber = epic;

  // Already ticked: success without any write.
  s.ChildNumber = 3;
  sim_->ClearRequests();
  expectResult(tick_->Execute(Context::Background(), s), "tick_parent", 9, true);
  EXPECT_EQ(
      requests(),
      (std::vector<std::string>{fmt::format("GET /api/v1/repos/fendrel/tamo/issues/{}", epic)}));

  // Closing the child fails: the epic stays ticked.
  s.ChildNumber = 4;
  fault("PATCH", "/api/v1/repos/fendrel/tamo/issues/4", 500, "", 1);
  auto closeFailed = tick_->Execute(Context::Background(), s);
  expectResult(closeFailed, "tick_parent", 9, false);
  EXPECT_THAT(closeFailed->Error,
              StartsWith("close child issue failed: forge.CloseIssue: failed to close issue: "));
  EXPECT_EQ(sim_->GetIssue("fendrel", "tamo", epic)->body, "- [x] #3\n- [x] #4\n- [ ] #2\n");

  // Editing the epic fails: the child is not closed.
  s.ChildNumber = 2;
  fault("PATCH", fmt::format("/api/v1/repos/fendrel/tamo/issues/{}", epic), 500, "", 1);
  auto editFailed = tick_->Execute(Context::Background(), s);
  expectResult(editFailed, "tick_parent", 9, false);
  EXPECT_THAT(editFailed->Error,
              StartsWith("edit epic failed: forge.EditIssue: failed to edit issue"));
  EXPECT_EQ(sim_->GetIssue("fendrel", "tamo", 2)->state, "open");

  // The epic cannot be read: an error, no result.
  s.EpicNumber = 4040;
  auto err = tick_->Execute(Context::Background(), s);
  ASSERT_FALSE(err.has_value());
  EXPECT_THAT(err.error().Text(),
              StartsWith("tick_parent: fetch epic: forge.GetIssue: failed to get issue"));
}

}  // namespace
}  // namespace tamo::jobrunner::handlers
