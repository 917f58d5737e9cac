#include "agent/jobrunner/forgejo/source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "agent/jobrunner/forge_fixture.h"
#include "agent/jobrunner/forgejo/signals.h"
#include "agent/jobrunner/log_capture.h"

namespace tamo::jobrunner::forgejo {
namespace {

using jobrunner::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ParseEpicChildrenTest, ReadsOnlyExactItems) {
  struct Case {
    std::string body;
    std::vector<int64_t> unchecked, checked;
  } cases[] = {
      {"- [x] #5\n- [ ] #6\n", {6}, {5}},
      {"- [X] #5\n* [ ] #6\n- [ ]#7\n-  [ ] #8\n- [ ] 9\n", {}, {}},
      {"text - [ ] #12 more - [x] #3 and - [ ] #40abc", {12, 40}, {3}},
      {"- [ ] #99999999999999999999\n- [ ] #9223372036854775807\n", {9223372036854775807}, {}},
      {"- [ ] #007\n- [ ] #", {7}, {}},
      {"- - [ ] #1", {1}, {}},
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto [unchecked, checked] = parseEpicChildren(c.body);
    EXPECT_EQ(unchecked, c.unchecked);
    EXPECT_EQ(checked, c.checked);
  }
}

TEST(FindLinkedPRTest, MatchesTheWholeNumberInTheFirstBody) {
  std::vector<forge::PullRequest> prs(4);
  prs[0].number = 1;
  prs[0].body = "Refs #60 and #006";
  prs[0].title = "#6 in the title does not count";
  prs[1].number = 2;
  prs[1].body = "Closes #60, #6.";
  prs[2].number = 3;
  prs[2].body = "Also #6";
  prs[3].number = 4;
  prs[3].body = "##7#8";
  EXPECT_EQ(findLinkedPR(prs, 6)->number, 2);
  EXPECT_EQ(findLinkedPR(prs, 60)->number, 1);
  EXPECT_EQ(findLinkedPR(prs, 7)->number, 4);
  EXPECT_EQ(findLinkedPR(prs, 8)->number, 4);
  EXPECT_EQ(findLinkedPR(prs, 600), nullptr);
}

TEST(SplitRepoTest, SplitsAtTheFirstSlash) {
  auto ok = splitRepo("a/b/c");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->first, "a");
  EXPECT_EQ(ok->second, "b/c");
  for (std::string bad : {"noslash", "/x", "x/", "", "/"}) {
    SCOPED_TRACE(bad);
    auto r = splitRepo(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(),
              "forgejo.splitRepo: expected owner/repo format, got \"" + bad + "\"");
  }
}

class ForgejoSourceTest : public jobrunner::testing::ForgeFixture {
 protected:
  std::vector<PipelineSignal> poll(std::vector<std::string> repos = {"fendrel/tamo"}) {
    ForgejoSource source(std::move(repos), *forge_);
    auto got = source.Poll(Context::Background());
    EXPECT_TRUE(got.has_value());
    return got ? *got : std::vector<PipelineSignal>{};
  }
  LogCapture logs_;
};

TEST_F(ForgejoSourceTest, TurnsUncheckedChildrenIntoSignals) {
  // Children first, so that their numbers are known to the epic's checklist.
  const int64_t c6 = addIssue("six", "b6", {}, {"bot"});
  const int64_t c7 = addIssue("seven", "b7", {}, {"bot"});
  const int64_t c11 = addIssue("eleven", "b11", {}, {"bot"});
  const int64_t c12 = addIssue("twelve", "body of twelve", {}, {"bot", "other"});
  const int64_t c13 = addIssue("unassigned", "", {});
  const int64_t c5 = addIssue("done", "", {}, {"bot"});
  const int64_t lookalike = addIssue("lookalike", "", {}, {"bot"});
  forgesim::Issue closed;
  closed.title = "closed but assigned";
  closed.state = "closed";
  closed.assignees = {"bot"};
  const int64_t c15 = sim_->AddIssue("fendrel", "tamo", closed);
  const int64_t missing = 999;

  const int64_t prOnly60 = addPull("Fixes #60", "sha-60");
  const int64_t pr6 = addPull(fmt::format("Refs #60 and #{}", c6), "sha-6", false, "open", true);
  addPull(fmt::format("Also #{}", c6), "sha-6b");  // listed after pr6? see below
  const int64_t pr7 = addPull(fmt::format("#{}", c7), "sha-7", true, "closed", false);
  const int64_t pr11 = addPull(fmt::format("#{}", c11), "sha-11", false, "closed", true);
  addPull(fmt::format("#0{}", c12), "sha-zero");  // leading zero: no link
  addStatus("sha-6", "success");
  addStatus("sha-7", "failure");

  const std::string body = fmt::format(
      "Plan\n- [x] #{}\n- [ ] #{}\n- [ ] #{}\n- [ ] #{}\n- [ ] #{}\n- [ ] #{}\n- [X] #{}\n"
      "* [ ] #{}\n- [ ]#{}\n- [ ] #{}\n- [ ] #{}\n",
      c5, c6, c7, c11, c12, c13, lookalike, lookalike, lookalike, c15, missing);
  const int64_t epic = addIssue("Epic", body, {"epic"});
  const int64_t other = addIssue("Other epic", fmt::format("- [ ] #{}", c12), {"epic"});
  addIssue("not an epic", fmt::format("- [ ] #{}", c13), {"Epic"});

  // Which of the two pull requests naming c6 is listed first decides the link.
  auto listed = forge_->ListPullRequests("fendrel", "tamo", "all");
  ASSERT_TRUE(listed.has_value());
  const int64_t firstFor6 = findLinkedPR(*listed, c6)->number;
  (void)pr6;
  sim_->ClearRequests();

  auto signals = poll();
  ASSERT_EQ(signals.size(), 5u);
  // Epics newest first as the forge lists them: "Other epic", then "Epic".
  EXPECT_EQ(signals[0].EpicNumber, other);
  EXPECT_EQ(signals[0].ChildNumber, c12);
  EXPECT_TRUE(signals[0].NeedsCoding);
  for (size_t i = 1; i < signals.size(); ++i) EXPECT_EQ(signals[i].EpicNumber, epic);

  const PipelineSignal& s6 = signals[1];
  EXPECT_EQ(s6.ChildNumber, c6);
  EXPECT_EQ(s6.PRNumber, firstFor6);
  EXPECT_EQ(s6.RepoFullName(), "fendrel/tamo");
  EXPECT_EQ(s6.PRState, "OPEN");
  EXPECT_EQ(s6.Mergeable, "MERGEABLE");
  EXPECT_FALSE(s6.NeedsCoding);
  EXPECT_FALSE(s6.IsDraft);
  EXPECT_EQ(s6.ThreadsTotal, 0);

  const PipelineSignal& s7 = signals[2];
  EXPECT_EQ(s7.PRNumber, pr7);
  EXPECT_EQ(s7.PRState, "MERGED");
  EXPECT_EQ(s7.Mergeable, "UNKNOWN");
  EXPECT_EQ(s7.CheckStatus, "");  // no handler asks a merged pull request's checks
  EXPECT_EQ(s7.LastCommitSHA, "sha-7");

  const PipelineSignal& s11 = signals[3];
  EXPECT_EQ(s11.PRNumber, pr11);
  EXPECT_EQ(s11.PRState, "CLOSED");
  EXPECT_EQ(s11.Mergeable, "MERGEABLE");
  EXPECT_EQ(s11.CheckStatus, "");

  const PipelineSignal& s12 = signals[4];
  EXPECT_EQ(s12.ChildNumber, c12);
  EXPECT_TRUE(s12.NeedsCoding);
  EXPECT_EQ(s12.Assignee, "bot");
  EXPECT_EQ(s12.IssueTitle, "twelve");
  EXPECT_EQ(s12.IssueBody, "body of twelve");
  EXPECT_EQ(s12.PRNumber, 0);
  EXPECT_EQ(s12.PRState, "");
  EXPECT_EQ(s12.CheckStatus, "");

  // c13 (unassigned), c15 (closed, so absent from the open issues) and the
  // missing child yield nothing, and need no request of their own.
  (void)prOnly60;
  (void)c15;
  EXPECT_THAT(logs_.Lines(), IsEmpty());

  // Requests: the open issues, one page of pull requests, and the checks of the
  // one open, mergeable pull request: every answer is used.
  EXPECT_EQ(requests(),
            (std::vector<std::string>{
                "GET /api/v1/repos/fendrel/tamo/issues", "GET /api/v1/repos/fendrel/tamo/pulls",
                "GET /api/v1/repos/fendrel/tamo/commits/" +
                    sim_->GetIssue("fendrel", "tamo", firstFor6)->head_sha + "/status"}));
}

TEST_F(ForgejoSourceTest, CountsRequestsAndPagesPullRequests) {
  // Open issues without an epic: exactly one request.
  addIssue("plain", "- [ ] #1");
  EXPECT_THAT(poll(), IsEmpty());
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /api/v1/repos/fendrel/tamo/issues"}));
  auto q = sim_->Requests()[0].query;
  EXPECT_NE(q.find("state=open"), std::string::npos) << q;

  // 120 pull requests: three pages of 50.
  for (int i = 0; i < 120; ++i) addPull("unrelated", "sha-x");
  addIssue("Epic", "- [x] #1", {"epic"});
  sim_->ClearRequests();
  EXPECT_THAT(poll(), IsEmpty());
  EXPECT_EQ(requests(),
            (std::vector<std::string>{
                "GET /api/v1/repos/fendrel/tamo/issues", "GET /api/v1/repos/fendrel/tamo/pulls",
                "GET /api/v1/repos/fendrel/tamo/pulls", "GET /api/v1/repos/fendrel/tamo/pulls"}));
}

TEST_F(ForgejoSourceTest, FindsEpicsOnEveryPageOfOpenIssues) {
  // 120 open issues, listed newest first: the epic, made first, is on page 3.
  const int64_t child = addIssue("child", "", {}, {"bot"});
  const int64_t epic = addIssue("old epic", fmt::format("- [ ] #{}", child), {"Epic"});
  for (int i = 0; i < 118; ++i) addIssue("filler", "");
  auto signals = poll();
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0].EpicNumber, epic);
  EXPECT_EQ(signals[0].ChildNumber, child);
  EXPECT_TRUE(signals[0].NeedsCoding);
  EXPECT_EQ(requests(),
            (std::vector<std::string>{
                "GET /api/v1/repos/fendrel/tamo/issues", "GET /api/v1/repos/fendrel/tamo/issues",
                "GET /api/v1/repos/fendrel/tamo/issues", "GET /api/v1/repos/fendrel/tamo/pulls"}));
}

TEST_F(ForgejoSourceTest, MapsCombinedStatesAndDegradesFailedLookups) {
  const int64_t c1 = addIssue("c1", "");
  const int64_t c2 = addIssue("c2", "");
  const int64_t c3 = addIssue("c3", "");
  addPull(fmt::format("#{}", c1), "sha-error");
  addPull(fmt::format("#{}", c2), "sha-pending");
  addPull(fmt::format("#{}", c3), "sha-broken");
  addStatus("sha-pending", "pending");
  addIssue("Epic", fmt::format("- [ ] #{}\n- [ ] #{}\n- [ ] #{}", c1, c2, c3), {"epic"});
  // A forge that reports the raw "error" state for a commit.
  forgesim::Fault err;
  err.method = "GET";
  err.path = "/api/v1/repos/fendrel/tamo/commits/sha-error/status";
  err.status = 200;
  err.body = R"({"state":"error","sha":"sha-error","total_count":1,"statuses":[]})";
  sim_->AddFault(err);
  forgesim::Fault down;
  down.path = "/api/v1/repos/fendrel/tamo/commits/sha-broken/status";
  sim_->AddFault(down);

  auto signals = poll();
  ASSERT_EQ(signals.size(), 3u);
  EXPECT_EQ(signals[0].CheckStatus, "FAILURE");
  EXPECT_EQ(signals[1].CheckStatus, "PENDING");
  EXPECT_EQ(signals[2].CheckStatus, "PENDING");
  EXPECT_THAT(logs_.Lines(),
              ElementsAre(::testing::StartsWith(
                  "[ERR] fetch combined status failed repo=\"fendrel/tamo\" sha=\"sha-broken\" "
                  "err=forge.GetCombinedStatus: failed to get combined status: ")));

  // Without head information no status is asked for.
  sim_->ClearRequests();
  forge::PullRequest headless;
  EXPECT_EQ(mapCombinedStatus(*forge_, "fendrel", "tamo", headless), "PENDING");
  headless.head.emplace();
  EXPECT_EQ(mapCombinedStatus(*forge_, "fendrel", "tamo", headless), "PENDING");
  EXPECT_TRUE(requests().empty());
}

TEST_F(ForgejoSourceTest, LogsAndSkipsBadRepositories) {
  forgesim::Repo broken;
  broken.owner = "fendrel";
  broken.name = "broken";
  sim_->AddRepo(broken);
  forgesim::Repo noPRs = broken;
  noPRs.name = "noprs";
  sim_->AddRepo(noPRs);
  const int64_t child = addIssue("child", "", {}, {"bot"});
  addIssue("Epic", fmt::format("- [ ] #{}", child), {"epic"});
  addIssue("Epic", "- [ ] #1", {"epic"}, {}, "noprs");
  fault("GET", "/api/v1/repos/fendrel/broken/issues");
  fault("GET", "/api/v1/repos/fendrel/noprs/pulls");

  auto signals =
      poll({"noslash", "fendrel/broken", "fendrel/noprs", "fendrel/tamo/extra", "fendrel/tamo"});
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0].ChildNumber, child);
  auto lines = logs_.Lines();
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0],
            "[ERR] invalid repo format repo=\"noslash\" err=forgejo.splitRepo: expected "
            "owner/repo format, got \"noslash\" op=\"forgejo.splitRepo\" "
            "stack=\"forgejo.splitRepo\"");
  EXPECT_THAT(lines[1], ::testing::StartsWith(
                            "[ERR] poll repo failed repo=\"fendrel/broken\" err=forgejo.pollRepo: "
                            "fetch issues: forge.ListAllIssues: failed to list issues: "));
  EXPECT_THAT(lines[1],
              ::testing::EndsWith(
                  "op=\"forgejo.pollRepo\" stack=\"forgejo.pollRepo -> forge.ListAllIssues\""));
  EXPECT_THAT(lines[2], ::testing::StartsWith(
                            "[ERR] poll repo failed repo=\"fendrel/noprs\" err=forgejo.pollRepo: "
                            "fetch PRs: forge.ListPullRequests: failed to list pull requests: "));
  // "tamo/extra" is taken as the repository name and does not resolve.
  EXPECT_THAT(lines[3], ::testing::StartsWith("[ERR] poll repo failed repo=\"fendrel/tamo/extra\" "
                                              "err=forgejo.pollRepo: fetch issues: "));
}

TEST_F(ForgejoSourceTest, ReportsOnTheEpicOfTheResultsRepository) {
  const int64_t epic = addIssue("Epic", "", {"epic"});
  ForgejoSource source({"fendrel/tamo"}, *forge_);
  ActionResult failed;
  failed.Action = "tick_parent";
  failed.RepoOwner = "fendrel";
  failed.RepoName = "tamo";
  failed.EpicNumber = epic;
  failed.ChildNumber = 12;
  failed.PRNumber = 34;
  failed.Error = "edit epic failed: <boom> & more";
  ASSERT_FALSE(source.Report(Context::Background(), &failed));
  ActionResult dispatched;
  dispatched.Action = "dispatch";
  dispatched.Success = true;
  dispatched.RepoOwner = "fendrel";
  dispatched.RepoName = "tamo";
  dispatched.EpicNumber = epic;
  dispatched.ChildNumber = 7;
  ASSERT_FALSE(source.Report(Context::Background(), &dispatched));
  EXPECT_THAT(comments(epic),
              ElementsAre("**jobrunner** `tick_parent` failed for #12 (PR #34)\n\n```\nedit epic "
                          "failed: <boom> & more\n```",
                          "**jobrunner** `dispatch` succeeded for #7 (PR #0)"));

  // Nothing to report and nowhere to report it: no request at all.
  sim_->ClearRequests();
  EXPECT_FALSE(source.Report(Context::Background(), nullptr));
  ActionResult anonymous;
  anonymous.Action = "dispatch";
  anonymous.Success = true;
  EXPECT_FALSE(source.Report(Context::Background(), &anonymous));
  EXPECT_THAT(requests(), IsEmpty());

  // A forge failure is returned.
  dispatched.EpicNumber = 4242;
  Error e = source.Report(Context::Background(), &dispatched);
  EXPECT_THAT(e.Text(),
              ::testing::StartsWith("forge.CreateIssueComment: failed to create comment"));
}

TEST_F(ForgejoSourceTest, SignalsFollowThePullRequestAsTheForgeReportsIt) {
  // Forgejo calls every draft unmergeable and answers null while it works a
  // pull request's mergeability out.
  struct Case {
    std::string title;
    std::optional<bool> mergeable;
    bool signal;  // expected
    bool draft;
    std::string mergeableWord, checks;
  };
  const Case cases[] = {
      {"WIP: draft", true, true, true, "UNKNOWN", "SUCCESS"},
      {"[wip] pending draft", std::nullopt, false, false, "", ""},
      {"pending", std::nullopt, false, false, "", ""},
      {"conflict", false, true, false, "CONFLICTING", ""},
      {"green", true, true, false, "MERGEABLE", "SUCCESS"},
  };
  std::vector<int64_t> children;
  std::string body;
  for (const auto& c : cases) {
    const int64_t child = addIssue("child " + c.title, "", {}, {"bot"});
    children.push_back(child);
    forgesim::Issue p;
    p.title = c.title;
    p.body = fmt::format("Closes #{}", child);
    p.head_ref = "b-" + std::to_string(child);
    p.head_sha = "sha-" + std::to_string(child);
    p.mergeable = c.mergeable;
    sim_->AddPull("fendrel", "tamo", p);
    addStatus(p.head_sha, "success");
    // Every child twice: a duplicated line is still one child.
    body += fmt::format("- [ ] #{}\n- [ ] #{}\n", child, child);
  }
  addIssue("Epic", body, {"epic"});
  sim_->ClearRequests();

  auto signals = poll();
  std::vector<std::string> statusReads;
  for (const auto& r : requests()) {
    if (r.find("/status") != std::string::npos) statusReads.push_back(r);
  }
  std::vector<std::string> wantReads;
  size_t at = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.title);
    if (!c.signal) continue;
    ASSERT_LT(at, signals.size());
    const PipelineSignal& s = signals[at++];
    EXPECT_EQ(s.ChildNumber, children[i]);
    EXPECT_EQ(s.IsDraft, c.draft);
    EXPECT_EQ(s.Mergeable, c.mergeableWord);
    EXPECT_EQ(s.CheckStatus, c.checks);
    if (!c.checks.empty()) {
      wantReads.push_back(
          fmt::format("GET /api/v1/repos/fendrel/tamo/commits/sha-{}/status", children[i]));
    }
  }
  EXPECT_EQ(at, signals.size());
  // The statuses are read side by side, so only which of them, once each, is fixed.
  std::sort(statusReads.begin(), statusReads.end());
  std::sort(wantReads.begin(), wantReads.end());
  EXPECT_EQ(statusReads, wantReads);
}

TEST_F(ForgejoSourceTest, ReportsAChildOnlyWhenItsOutcomeChanges) {
  const int64_t epic = addIssue("Epic", "", {"epic"});
  // Someone else's copy of a report is no report of ours.
  sim_->AddComment("fendrel", "tamo", epic,
                   {.user = "someone",
                    .body = "**jobrunner** `enable_auto_merge` failed for #9 "
                            "(PR #21)\n\n```\nmerge failed: busy\n```"});
  auto result = [&](bool success, std::string error) {
    ActionResult r;
    r.Action = "enable_auto_merge";
    r.RepoOwner = "fendrel";
    r.RepoName = "tamo";
    r.EpicNumber = epic;
    r.ChildNumber = 9;
    r.PRNumber = 21;
    r.Success = success;
    r.Error = std::move(error);
    return r;
  };
  const ActionResult busy = result(false, "merge failed: busy");
  const ActionResult merged = result(true, "");
  const ActionResult other = [&] {
    ActionResult r = busy;
    r.ChildNumber = 10;
    return r;
  }();
  {
    ForgejoSource source({"fendrel/tamo"}, *forge_);
    for (const ActionResult* r : {&busy, &busy, &busy, &other, &merged, &busy, &busy}) {
      ASSERT_FALSE(source.Report(Context::Background(), r));
    }
  }
  const std::string busyText = reportText(busy);
  EXPECT_THAT(comments(epic),
              ElementsAre(busyText, busyText, reportText(other), reportText(merged), busyText));
  // The user and the epic's comments are read once; then only the posts.
  auto got = requests();
  EXPECT_EQ(std::count(got.begin(), got.end(), "GET /api/v1/user"), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(),
                       fmt::format("GET /api/v1/repos/fendrel/tamo/issues/{}/comments", epic)),
            1);

  // After a restart the last reports are read back from the epic.
  ForgejoSource restarted({"fendrel/tamo"}, *forge_);
  ASSERT_FALSE(restarted.Report(Context::Background(), &busy));
  ASSERT_FALSE(restarted.Report(Context::Background(), &other));
  EXPECT_EQ(comments(epic).size(), 5u);
  ASSERT_FALSE(restarted.Report(Context::Background(), &merged));
  EXPECT_EQ(comments(epic).back(), reportText(merged));
}

}  // namespace
}  // namespace tamo::jobrunner::forgejo
