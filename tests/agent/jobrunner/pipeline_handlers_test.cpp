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
  // Forgejo ignores a draft member: publishing takes the prefix off the title.
  forgesim::Issue draft;
  draft.title = "WIP: change";
  draft.body = "#2";
  draft.head_ref = "feature-draft";
  const int64_t pr = sim_->AddPull("fendrel", "tamo", draft);
  auto ok =
      publish_->Execute(Context::Background(), prSignal(pr, "OPEN", "UNKNOWN", "SUCCESS", true));
  expectResult(ok, "publish_draft", pr, true);
  EXPECT_EQ(sim_->GetIssue("fendrel", "tamo", pr)->title, "change");
  EXPECT_FALSE(sim_->GetIssue("fendrel", "tamo", pr)->Draft());
  auto reqs = sim_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "PATCH");
  EXPECT_EQ(reqs[1].body, R"({"title":"change"})");

  draft.head_ref = "feature-draft-2";
  const int64_t refused = sim_->AddPull("fendrel", "tamo", draft);
  fault("PATCH", fmt::format("/api/v1/repos/fendrel/tamo/pulls/{}", refused), 422);
  auto failed =
      publish_->Execute(Context::Background(), prSignal(refused, "OPEN", "", "SUCCESS", true));
  expectResult(failed, "publish_draft", refused, false);
  EXPECT_THAT(failed->Error,
              StartsWith("publish draft failed: forge.SetPRDraft: failed to update draft status"));
}

TEST_F(PipelineHandlersTest, SendFixCommandAsksOncePerHeadCommit) {
  const int64_t pr = addPull("#2", "sha");
  auto signal = [&](std::string mergeable, std::string head) {
    PipelineSignal s = prSignal(pr, "OPEN", std::move(mergeable), "FAILURE", false, 2, 0);
    s.LastCommitSHA = std::move(head);
    return s;
  };
  // Someone else's identical words are no request of ours.
  sim_->AddComment("fendrel", "tamo", pr,
                   {.user = "reviewer", .body = "Can you fix the merge conflict?"});
  struct Step {
    std::string mergeable, head;
    bool posts;
  };
  const Step steps[] = {
      {"CONFLICTING", "sha", true},   {"CONFLICTING", "sha", false},
      {"MERGEABLE", "sha", true},     {"CONFLICTING", "sha", false},
      {"CONFLICTING", "sha-2", true}, {"CONFLICTING", "sha-2", false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.mergeable + " " + step.head);
    auto r = fix_->Execute(Context::Background(), signal(step.mergeable, step.head));
    if (step.posts) {
      expectResult(r, "send_fix_command", pr, true);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(Is(r.error(), ErrNoAction())) << r.error().Text();
    }
  }
  EXPECT_THAT(comments(pr),
              ElementsAre("Can you fix the merge conflict?", "Can you fix the merge conflict?",
                          "Can you fix the code reviews?", "Can you fix the merge conflict?"));

  // A handler that has not seen the pull request (after a restart) finds the
  // request among its comments and does not repeat it.
  auto fresh = NewSendFixCommandHandler(*forge_);
  auto again = fresh->Execute(Context::Background(), signal("CONFLICTING", "sha-2"));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Is(again.error(), ErrNoAction()));
  EXPECT_EQ(comments(pr).size(), 4u);

  // A failed post is a failed result; a forge that cannot show the comments is
  // an error (nothing was attempted).
  const int64_t other = addPull("#3", "sha-3");
  fault("POST", fmt::format("/api/v1/repos/fendrel/tamo/issues/{}/comments", other), 500);
  auto failed = fix_->Execute(Context::Background(), prSignal(other, "OPEN", "CONFLICTING", ""));
  expectResult(failed, "send_fix_command", other, false);
  EXPECT_THAT(
      failed->Error,
      StartsWith("post comment failed: forge.CreateIssueComment: failed to create comment: "));
  auto unread = fix_->Execute(Context::Background(), prSignal(777, "OPEN", "CONFLICTING", ""));
  ASSERT_FALSE(unread.has_value());
  EXPECT_THAT(unread.error().Text(), StartsWith("send_fix_command: list comments: "));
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

TEST_F(PipelineHandlersTest, TickParentTicksTheItemTheParserReads) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {"- [ ] #50\n- [ ] #51\n- [ ] #5\n- [ ] #5\n", "- [ ] #50\n- [ ] #51\n- [x] #5\n- [ ] #5\n"},
      {"- [ ] #50\n- [ ] #05\n", "- [ ] #50\n- [x] #05\n"},
      {"- [ ]#5\n- [X] #5 - [ ] #005", "- [ ]#5\n- [X] #5 - [x] #005"},
  };
  for (int i = 1; i <= 5; ++i) addIssue("filler", "");  // issue numbers up to 5 exist
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const int64_t epic = addIssue("Epic", c.body, {"epic"});
    PipelineSignal s = prSignal(9, "MERGED", "UNKNOWN", "");
    s.EpicNumber = epic;
    s.ChildNumber = 5;
    expectResult(tick_->Execute(Context::Background(), s), "tick_parent", 9, true);
    EXPECT_EQ(sim_->GetIssue("fendrel", "tamo", epic)->body, c.want);
    EXPECT_EQ(sim_->GetIssue("fendrel", "tamo", 5)->state, "closed");
  }
}

TEST_F(PipelineHandlersTest, TickParentClosesTheChildBeforeTheTick) {
  const int64_t epic = addIssue("Epic", "- [x] #3\n- [ ] #4\n- [ ] #2\n", {"epic"});
  addIssue("two", "");
  addIssue("three", "");
  addIssue("four", "");
  PipelineSignal s = prSignal(9, "MERGED", "UNKNOWN", "");
  s.EpicNumber = epic;
  const std::string readEpic = fmt::format("GET /api/v1/repos/fendrel/tamo/issues/{}", epic);
  const std::string editEpic = fmt::format("PATCH /api/v1/repos/fendrel/tamo/issues/{}", epic);

  // The close comes first, then the tick.
  s.ChildNumber = 2;
  sim_->ClearRequests();
  expectResult(tick_->Execute(Context::Background(), s), "tick_parent", 9, true);
  EXPECT_EQ(requests(), (std::vector<std::string>{"PATCH /api/v1/repos/fendrel/tamo/issues/2",
                                                  readEpic, editEpic}));
  EXPECT_EQ(sim_->GetIssue("fendrel", "tamo", 2)->state, "closed");

  // Already ticked: the child is closed, the epic left as it is.
  s.ChildNumber = 3;
  sim_->ClearRequests();
  expectResult(tick_->Execute(Context::Background(), s), "tick_parent", 9, true);
  EXPECT_EQ(requests(),
            (std::vector<std::string>{"PATCH /api/v1/repos/fendrel/tamo/issues/3", readEpic}));

  // Closing the child fails: the epic is not ticked, so the next cycle retries.
  s.ChildNumber = 4;
  fault("PATCH", "/api/v1/repos/fendrel/tamo/issues/4", 500, "", 1);
  auto closeFailed = tick_->Execute(Context::Background(), s);
  expectResult(closeFailed, "tick_parent", 9, false);
  EXPECT_THAT(closeFailed->Error,
              StartsWith("close child issue failed: forge.CloseIssue: failed to close issue: "));
  EXPECT_EQ(sim_->GetIssue("fendrel", "tamo", epic)->body, "- [x] #3\n- [ ] #4\n- [x] #2\n");
  EXPECT_EQ(sim_->GetIssue("fendrel", "tamo", 4)->state, "open");

  // Editing the epic fails: the child is closed and unticked, which the next
  // cycle finishes.
  fault("PATCH", fmt::format("/api/v1/repos/fendrel/tamo/issues/{}", epic), 500, "", 1);
  auto editFailed = tick_->Execute(Context::Background(), s);
  expectResult(editFailed, "tick_parent", 9, false);
  EXPECT_THAT(editFailed->Error,
              StartsWith("edit epic failed: forge.EditIssue: failed to edit issue"));
  EXPECT_EQ(sim_->GetIssue("fendrel", "tamo", 4)->state, "closed");
  expectResult(tick_->Execute(Context::Background(), s), "tick_parent", 9, true);
  EXPECT_EQ(sim_->GetIssue("fendrel", "tamo", epic)->body, "- [x] #3\n- [x] #4\n- [x] #2\n");

  // The epic cannot be read after the close: a failed result, so that the
  // close is on record.
  s.EpicNumber = 4040;
  auto unread = tick_->Execute(Context::Background(), s);
  expectResult(unread, "tick_parent", 9, false);
  EXPECT_THAT(unread->Error, StartsWith("fetch epic failed: forge.GetIssue: failed to get issue"));
}

}  // namespace
}  // namespace tamo::jobrunner::handlers
