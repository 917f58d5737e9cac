// The operations the job runner uses, against the forge simulator.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>
#include "base/json.h"
#include "log/errors.h"

#include "scm/forge/forge_test_support.h"
#include "support/result_matchers.h"

namespace tamo::forge {
namespace {

using tamo::testing::HasError;

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST_F(ForgeTest, ClientKeepsItsSettings) {
  EXPECT_EQ(client().URL(), sim().URL());
  EXPECT_EQ(client().Token(), "T");
  ASSERT_TRUE(client().API());
  EXPECT_EQ(client().API()->ServerVersion(), "11.0.1+gitea-1.22.0");
}

TEST_F(ForgeTest, ListIssuesAsksForOnePageOfIssuesInTheMappedState) {
  int64_t epic = addIssue("epic", {"epic"});
  addIssue("plain");
  addPull("a pull request");
  struct Case {
    std::string state;
    std::string sent;
  };
  const Case cases[] = {{"closed", "closed"}, {"CLOSED", "open"}, {"", "open"},
                        {"all", "all"},       {"open", "open"},   {"bogus", "open"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    sim().ClearRequests();
    auto issues = client().ListIssues("acme", "widgets", {.State = c.state});
    ASSERT_TRUE(issues) << issues.error().Text();
    auto reqs = requestsTo("/api/v1/repos/acme/widgets/issues");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].query, "limit=50&page=1&state=" + c.sent + "&type=issues");
    EXPECT_EQ(reqs[0].headers.Get("Authorization"), "token T");
    // Pull requests are never listed.
    for (const auto& i : *issues) EXPECT_FALSE(i.pull_request) << i.title;
    EXPECT_EQ(issues->size(), c.sent == "closed" ? 0u : 2u);
  }

  auto epics = client().ListIssues("acme", "widgets", {.Labels = {"epic"}, .Page = 2, .Limit = 7});
  ASSERT_TRUE(epics);
  auto reqs = requestsTo("/api/v1/repos/acme/widgets/issues");
  EXPECT_EQ(reqs.back().query, "labels=epic&limit=7&page=2&state=open&type=issues");
  auto first = client().ListIssues("acme", "widgets", {.Labels = {"epic"}});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].number, epic);
  ASSERT_EQ((*first)[0].labels.size(), 1u);
  EXPECT_EQ((*first)[0].labels[0].name, "epic");
}

TEST_F(ForgeTest, ReadsAndEditsIssues) {
  int64_t n = addIssue("child", {}, {"bob"});
  auto issue = client().GetIssue("acme", "widgets", n);
  ASSERT_TRUE(issue) << issue.error().Text();
  EXPECT_EQ(issue->title, "child");
  ASSERT_EQ(issue->assignees.size(), 1u);
  EXPECT_EQ(issue->assignees[0].login, "bob");

  // Only the body changes.
  EditIssueOption edit;
  edit.body = "- [x] #5";
  auto edited = client().EditIssue("acme", "widgets", n, edit);
  ASSERT_TRUE(edited) << edited.error().Text();
  EXPECT_EQ(edited->body, "- [x] #5");
  auto after = sim().GetIssue("acme", "widgets", n);
  EXPECT_EQ(after->title, "child");
  EXPECT_EQ(after->body, "- [x] #5");
  EXPECT_THAT(after->assignees, ElementsAre("bob"));
  EXPECT_EQ(after->state, "open");

  // Assigning adds to the assignees the issue has; one already there (in any
  // letter case) is not sent again.
  sim().AddUser({.login = "carol"});
  ASSERT_FALSE(client().AssignIssue("acme", "widgets", n, {"carol"}));
  EXPECT_THAT(sim().GetIssue("acme", "widgets", n)->assignees, ElementsAre("bob", "carol"));
  sim().ClearRequests();
  ASSERT_FALSE(client().AssignIssue("acme", "widgets", n, {"Carol"}));
  EXPECT_EQ(sim().Requests().size(), 1u);
  EXPECT_EQ(sim().Requests().at(0).method, "GET");

  ASSERT_FALSE(client().CloseIssue("acme", "widgets", n));
  auto closed = sim().GetIssue("acme", "widgets", n);
  EXPECT_EQ(closed->state, "closed");
  EXPECT_EQ(closed->body, "- [x] #5");
  EXPECT_THAT(closed->assignees, ElementsAre("bob", "carol"));

  Error e = client().AssignIssue("acme", "widgets", n, {"nobody"});
  EXPECT_EQ(
      e.Text(),
      "forge.AssignIssue: failed to assign issue: user does not exist [uid: 0, name: nobody]");
  EXPECT_THAT(client().GetIssue("acme", "widgets", 999),
              HasError(HasSubstr("forge.GetIssue: failed to get issue: ")));
}

TEST_F(ForgeTest, CommentsOnIssuesAndPullRequests) {
  int64_t issue = addIssue("epic");
  int64_t pr = addPull("fix");
  auto c = client().CreateIssueComment("acme", "widgets", issue, "**jobrunner** done");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->body, "**jobrunner** done");
  ASSERT_TRUE(c->user);
  EXPECT_EQ(c->user->login, "admin");
  ASSERT_TRUE(client().CreateIssueComment("acme", "widgets", pr, "Can you fix the code reviews?"));
  EXPECT_EQ(sim().GetIssue("acme", "widgets", issue)->comments.at(0).body, "**jobrunner** done");
  EXPECT_EQ(sim().GetIssue("acme", "widgets", pr)->comments.at(0).body,
            "Can you fix the code reviews?");

  EXPECT_THAT(client().CreateIssueComment("acme", "widgets", issue, ""),
              HasError("forge.CreateIssueComment: failed to create comment: [Body]: Required"));
}

TEST_F(ForgeTest, ListPullRequestsReadsEveryPageUntilTheLastOne) {
  for (int i = 1; i <= 120; ++i) addPull("pr " + std::to_string(i), "", "b" + std::to_string(i));
  auto prs = client().ListPullRequests("acme", "widgets", "all");
  ASSERT_TRUE(prs) << prs.error().Text();
  ASSERT_EQ(prs->size(), 120u);
  // The forge's order: newest first.
  EXPECT_EQ(prs->front().title, "pr 120");
  EXPECT_EQ(prs->back().title, "pr 1");
  auto reqs = requestsTo("/api/v1/repos/acme/widgets/pulls");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].query, "limit=50&page=1&state=all");
  EXPECT_EQ(reqs[1].query, "limit=50&page=2&state=all");
  EXPECT_EQ(reqs[2].query, "limit=50&page=3&state=all");

  sim().ClearRequests();
  ASSERT_TRUE(client().ListPullRequests("acme", "widgets", "merged"));
  EXPECT_EQ(requestsTo("/api/v1/repos/acme/widgets/pulls").at(0).query,
            "limit=50&page=1&state=open");
}

TEST_F(ForgeTest, PullRequestCarriesWhatTheSourceReads) {
  int64_t n = addPull("feature", "Closes #3 and #60");
  auto prs = client().ListPullRequests("acme", "widgets", "open");
  ASSERT_TRUE(prs);
  ASSERT_EQ(prs->size(), 1u);
  const PullRequest& pr = prs->front();
  EXPECT_EQ(pr.number, n);
  EXPECT_EQ(pr.body, "Closes #3 and #60");
  EXPECT_EQ(pr.state, "open");
  EXPECT_FALSE(pr.merged);
  EXPECT_EQ(pr.mergeable, true);
  ASSERT_TRUE(pr.head);
  EXPECT_EQ(pr.head->ref, "feature");
  EXPECT_EQ(pr.head->sha, sim().GetIssue("acme", "widgets", n)->head_sha);
}

TEST_F(ForgeTest, CombinedStatusOfAHead) {
  std::string sha(40, 'c');
  sim().AddStatus("acme", "widgets", {.sha = sha, .context = "ci", .status = "pending"});
  sim().AddStatus("acme", "widgets", {.sha = sha, .context = "ci", .status = "success"});
  sim().AddStatus("acme", "widgets", {.sha = sha, .context = "lint", .status = "error"});
  auto st = client().GetCombinedStatus("acme", "widgets", sha);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->state, "failure");  // "error" is reported as "failure"
  EXPECT_EQ(st->total_count, 2);
  EXPECT_EQ(st->sha, sha);

  auto none = client().GetCombinedStatus("acme", "widgets", std::string(40, 'd'));
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(none->state, "");
  EXPECT_EQ(none->total_count, 0);
}

TEST_F(ForgeTest, ListsAndDismissesReviews) {
  int64_t n = addPull("feature");
  int64_t stale = sim().AddReview("acme", "widgets", n,
                                  {.user = "rev", .state = "REQUEST_CHANGES", .stale = true});
  int64_t comment = sim().AddReview("acme", "widgets", n, {.user = "rev", .state = "COMMENT"});
  for (int i = 0; i < 55; ++i) sim().AddReview("acme", "widgets", n, {.state = "APPROVED"});

  auto reviews = client().ListPRReviews("acme", "widgets", n);
  ASSERT_TRUE(reviews) << reviews.error().Text();
  ASSERT_EQ(reviews->size(), 57u);  // two pages, though the forge sends no Link here
  EXPECT_EQ((*reviews)[0].id, stale);
  EXPECT_EQ((*reviews)[0].state, "REQUEST_CHANGES");
  EXPECT_TRUE((*reviews)[0].stale);
  EXPECT_FALSE((*reviews)[0].dismissed);
  EXPECT_EQ(requestsTo("/api/v1/repos/acme/widgets/pulls/" + std::to_string(n) + "/reviews").size(),
            2u);

  const char* msg = "Automatically dismissed: review is stale after new commits";
  ASSERT_FALSE(client().DismissReview("acme", "widgets", n, stale, msg));
  auto after = sim().GetIssue("acme", "widgets", n)->reviews.at(0);
  EXPECT_TRUE(after.dismissed);
  EXPECT_EQ(after.dismiss_message, msg);
  auto dismissal = requestsTo(
      fmt::format("/api/v1/repos/acme/widgets/pulls/{}/reviews/{}/dismissals", n, stale));
  ASSERT_EQ(dismissal.size(), 1u);
  EXPECT_EQ(dismissal[0].method, "POST");
  EXPECT_EQ(dismissal[0].body, std::string(R"({"message":")") + msg + "\"}");

  Error e = client().DismissReview("acme", "widgets", n, comment, msg);
  EXPECT_THAT(e.Text(), HasSubstr("forge.DismissReview: failed to dismiss review: "));
  EXPECT_EQ(log::Op(e), "forge.DismissReview");
}

TEST_F(ForgeTest, MergeMapsTheMethodToAStyleAndDeletesTheBranch) {
  struct Case {
    std::string method;
    std::string style;
  };
  const Case cases[] = {{"squash", "squash"}, {"rebase", "rebase"},           {"", "merge"},
                        {"merge", "merge"},   {"fast-forward-only", "merge"}, {"SQUASH", "merge"}};
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    int64_t n = addPull("pr", "", "branch" + std::to_string(k++));
    ASSERT_FALSE(client().MergePullRequest("acme", "widgets", n, c.method));
    auto pr = sim().GetIssue("acme", "widgets", n);
    EXPECT_TRUE(pr->merged);
    EXPECT_EQ(pr->merge_style, c.style);
    EXPECT_TRUE(pr->head_deleted);
    auto req = requestsTo("/api/v1/repos/acme/widgets/pulls/" + std::to_string(n) + "/merge");
    ASSERT_EQ(req.size(), 1u);
    auto body = json::Parse(req[0].body);
    ASSERT_TRUE(body);
    const auto& o = body->as_object();
    EXPECT_EQ(o.at("Do").as_string(), c.style);
    EXPECT_EQ(o.at("MergeTitleField").as_string(), "");
    EXPECT_EQ(o.at("head_commit_id").as_string(), "");
    EXPECT_FALSE(o.at("force_merge").as_bool());
    EXPECT_FALSE(o.at("merge_when_checks_succeed").as_bool());
    EXPECT_TRUE(o.at("delete_branch_after_merge").as_bool());
  }
}

TEST_F(ForgeTest, MergeNotDoneIsAnErrorWithoutCause) {
  int64_t refused = addPull("pr", "", "a");
  sim().SetMergeOutcome("acme", "widgets", refused,
                        forgesim::MergeOutcome{.status = 405, .message = "Please try again later"});
  Error e = client().MergePullRequest("acme", "widgets", refused, "squash");
  EXPECT_EQ(e.Text(), "forge.MergePullRequest: merge returned false for acme/widgets#" +
                          std::to_string(refused));
  ASSERT_TRUE(log::As(e));
  EXPECT_FALSE(log::As(e)->cause);

  int64_t conflict = addPull("pr", "", "b");
  sim().SetMergeOutcome(
      "acme", "widgets", conflict,
      forgesim::MergeOutcome{.status = 409, .body = R"({"Style":"squash","Err":"conflict"})"});
  EXPECT_THAT(client().MergePullRequest("acme", "widgets", conflict, "squash").Text(),
              HasSubstr("merge returned false"));

  int64_t draft = addPull("WIP: not yet", "", "c");
  EXPECT_THAT(client().MergePullRequest("acme", "widgets", draft, "squash").Text(),
              HasSubstr("merge returned false"));
  EXPECT_FALSE(sim().GetIssue("acme", "widgets", draft)->merged);
}

TEST_F(ForgeTest, SetPRDraftEditsTheTitlePrefix) {
  // Forgejo ignores a draft member in an edit: the prefix is the flag.
  struct Case {
    std::string title;
    bool draft;
    std::string want;
  };
  const Case cases[] = {
      {"WIP: feature", false, "feature"},
      {"[wip]  wip: feature", false, "feature"},
      {"feature", true, "WIP: feature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    int64_t n = addPull(c.title);
    const std::string path = "/api/v1/repos/acme/widgets/pulls/" + std::to_string(n);
    sim().ClearRequests();
    ASSERT_FALSE(client().SetPRDraft("acme", "widgets", n, c.draft));
    EXPECT_EQ(sim().GetIssue("acme", "widgets", n)->title, c.want);
    EXPECT_EQ(sim().GetIssue("acme", "widgets", n)->Draft(), c.draft);
    auto reqs = requestsTo(path);
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[1].method, "PATCH");
    EXPECT_EQ(reqs[1].headers.Get("Authorization"), "token T");

    // Already as asked: read, not edited.
    ASSERT_FALSE(client().SetPRDraft("acme", "widgets", n, c.draft));
    EXPECT_EQ(requestsTo(path).size(), 3u);
  }

  // A title that is nothing but the prefix cannot be published (the forge keeps
  // an empty title unchanged), and says so.
  int64_t bare = addPull("WIP:");
  EXPECT_EQ(client().SetPRDraft("acme", "widgets", bare, false).Text(),
            "forge.SetPRDraft: the title is only a draft prefix");

  int64_t n = addPull("WIP: feature");
  sim().AddFault({.method = "PATCH",
                  .path = "/api/v1/repos/acme/widgets/pulls/" + std::to_string(n),
                  .status = 422,
                  .body = R"({"message":"invalid","url":""})"});
  Error e = client().SetPRDraft("acme", "widgets", n, false);
  EXPECT_EQ(e.Text(), "forge.SetPRDraft: failed to update draft status: invalid");
}

TEST_F(ForgeTest, LabelsListedCreatedAndFoundByName) {
  for (int i = 0; i < 60; ++i) {
    sim().AddLabel("acme", "widgets", {.name = fmt::format("area/{:02}", i), .color = "00aabb"});
  }
  sim().AddLabel("acme", "widgets", {.name = "in-progress", .color = "1d76db"});
  auto all = client().ListRepoLabels("acme", "widgets");
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(all->size(), 61u);
  EXPECT_EQ(requestsTo("/api/v1/repos/acme/widgets/labels").size(), 2u);

  auto found = client().GetLabelByName("acme", "widgets", "In-PROGRESS");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->name, "in-progress");

  auto missing = client().GetLabelByName("acme", "widgets", "agent-ready");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "forge.GetLabelByName: label agent-ready not found in acme/widgets");
  EXPECT_FALSE(log::As(missing.error()));

  auto created = client().CreateRepoLabel(
      "acme", "widgets", {.name = "agent-failed", .color = "#C0392B", .description = "failed"});
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(created->color, "c0392b");
  EXPECT_EQ(created->description, "failed");
  EXPECT_THAT(client().CreateRepoLabel("acme", "widgets", {.name = "x", .color = "blue"}),
              HasError(HasSubstr("forge.CreateRepoLabel: failed to create repo label: ")));
}

TEST_F(ForgeTest, EnsureLabelKeepsAnExistingLabelAndCreatesAMissingOne) {
  int64_t id = sim().AddLabel("acme", "widgets", {.name = "in-progress", .color = "ff0000"});
  auto kept = client().EnsureLabel("acme", "widgets", "in-progress", "#1d76db");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->id, id);
  EXPECT_EQ(kept->color, "ff0000");
  EXPECT_TRUE(requestsTo("/api/v1/repos/acme/widgets/labels").size() == 1u);

  auto made = client().EnsureLabel("acme", "widgets", "agent-failed", "#c0392b");
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(made->name, "agent-failed");
  EXPECT_EQ(made->color, "c0392b");
  EXPECT_EQ(sim().GetRepo("acme", "widgets")->labels.size(), 2u);

  // A failed listing is returned as it is: creating then could duplicate a label
  // that exists.
  sim().AddFault({.method = "GET",
                  .path = "/api/v1/repos/acme/widgets/labels",
                  .status = 500,
                  .body = R"({"message":"db down","url":""})"});
  sim().ClearRequests();
  EXPECT_THAT(client().EnsureLabel("acme", "widgets", "In-Progress", "#000000"),
              HasError("forge.ListRepoLabels: failed to list repo labels: db down"));
  EXPECT_EQ(sim().Requests().size(), 1u);
  EXPECT_EQ(sim().GetRepo("acme", "widgets")->labels.size(), 2u);
}

TEST_F(ForgeTest, AddsAndRemovesIssueLabels) {
  int64_t n = addIssue("child", {"agent-ready"});
  int64_t ready = sim().GetRepo("acme", "widgets")->labels.at(0).id;
  int64_t prog = sim().AddLabel("acme", "widgets", {.name = "in-progress"});
  ASSERT_FALSE(client().AddIssueLabels("acme", "widgets", n, {prog}));
  EXPECT_THAT(sim().GetIssue("acme", "widgets", n)->labels,
              ElementsAre("agent-ready", "in-progress"));
  ASSERT_FALSE(client().RemoveIssueLabel("acme", "widgets", n, ready));
  EXPECT_THAT(sim().GetIssue("acme", "widgets", n)->labels, ElementsAre("in-progress"));

  EXPECT_EQ(client().RemoveIssueLabel("acme", "widgets", n, 9999).Text(),
            "forge.RemoveIssueLabel: failed to remove label from issue: "
            "label does not exist [id: 9999]");
  EXPECT_THAT(client().AddIssueLabels("acme", "widgets", 404, {prog}).Text(),
              HasSubstr("forge.AddIssueLabels: failed to add labels to issue: "));
}

}  // namespace
}  // namespace tamo::forge

namespace tamo::forge {
namespace {

TEST_F(ForgeTest, OneClientServesSeveralThreads) {
  for (int i = 0; i < 60; ++i) addPull("pr", "", "b" + std::to_string(i));
  int64_t epic = addIssue("epic");
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto prs = client().ListPullRequests("acme", "widgets", "open");
        if (prs && prs->size() == 60 &&
            client().CreateIssueComment("acme", "widgets", epic, "report")) {
          ++ok;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 20);
  EXPECT_EQ(sim().GetIssue("acme", "widgets", epic)->comments.size(), 20u);
}

}  // namespace
}  // namespace tamo::forge
