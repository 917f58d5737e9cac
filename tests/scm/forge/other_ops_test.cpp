// The operations nothing in the system calls yet: users, organisations,
// repositories, webhooks, item-by-item lists.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scm/forge/forge_test_support.h"
#include "support/result_matchers.h"

namespace tamo::forge {
namespace {

using tamo::testing::HasError;

using ::testing::HasSubstr;

TEST_F(ForgeTest, UsersOrganisationsAndRepositories) {
  auto me = client().GetCurrentUser();
  ASSERT_TRUE(me) << me.error().Text();
  EXPECT_EQ(me->login, "admin");
  EXPECT_TRUE(me->is_admin);

  auto org = client().CreateOrg({.name = "labs", .full_name = "Labs", .visibility = "private"});
  ASSERT_TRUE(org) << org.error().Text();
  EXPECT_EQ(org->name, "labs");
  EXPECT_EQ(org->visibility, "private");
  EXPECT_EQ(client().GetOrg("labs")->full_name, "Labs");
  EXPECT_THAT(client().GetOrg("nope"), HasError(HasSubstr("forge.GetOrg: failed to get org: ")));
  auto orgs = client().ListMyOrgs();
  ASSERT_TRUE(orgs);
  ASSERT_EQ(orgs->size(), 2u);
  EXPECT_EQ((*orgs)[0].name, "acme");

  // An organisation without repositories has no labels, and that is no error.
  auto none = client().ListOrgLabels("labs");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());

  auto repo = client().CreateOrgRepo("labs", {.name = "gadgets", .description = "d"});
  ASSERT_TRUE(repo) << repo.error().Text();
  EXPECT_EQ(repo->full_name, "labs/gadgets");
  EXPECT_THAT(
      client().CreateOrgRepo("labs", {.name = "gadgets"}),
      HasError(HasSubstr("forge.CreateOrgRepo: failed to create org repo: The repository with")));
  sim().AddLabel("labs", "gadgets", {.name = "bug", .color = "ee0701"});
  auto labels = client().ListOrgLabels("labs");
  ASSERT_TRUE(labels) << labels.error().Text();
  ASSERT_EQ(labels->size(), 1u);
  EXPECT_EQ((*labels)[0].name, "bug");

  EXPECT_EQ(client().GetRepo("labs", "gadgets")->description, "d");
  auto fork = client().ForkRepo("labs", "gadgets", "");
  ASSERT_TRUE(fork) << fork.error().Text();
  EXPECT_EQ(fork->full_name, "admin/gadgets");
  EXPECT_TRUE(fork->fork);
  ASSERT_TRUE(fork->parent);
  EXPECT_EQ(fork->parent->full_name, "labs/gadgets");
  auto forked_into = client().ForkRepo("acme", "widgets", "labs");
  ASSERT_TRUE(forked_into) << forked_into.error().Text();
  EXPECT_EQ(forked_into->full_name, "labs/widgets");
  EXPECT_EQ(requestsTo("/api/v1/repos/acme/widgets/forks").at(0).body,
            R"({"organization":"labs","name":null})");

  auto mine = client().ListUserRepos();
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0].name, "gadgets");

  ASSERT_FALSE(client().DeleteRepo("admin", "gadgets"));
  EXPECT_FALSE(sim().GetRepo("admin", "gadgets"));
  EXPECT_THAT(client().DeleteRepo("admin", "gadgets").Text(),
              HasSubstr("forge.DeleteRepo: failed to delete repo: "));

  auto migrated = client().MigrateRepo({.repo_name = "imported",
                                        .repo_owner = "labs",
                                        .clone_addr = "https://example.org/x.git",
                                        .service = "git"});
  ASSERT_TRUE(migrated) << migrated.error().Text();
  EXPECT_EQ(migrated->full_name, "labs/imported");
  EXPECT_THAT(client().MigrateRepo({.repo_name = "local", .clone_addr = "http://127.0.0.1/x.git"}),
              HasError(HasSubstr("forge.MigrateRepo: failed to migrate repo: ")));
}

TEST_F(ForgeTest, IssuesAndPullRequestsCreatedAndRead) {
  auto issue = client().CreateIssue("acme", "widgets", {.title = "Epic", .body = "- [ ] #2"});
  ASSERT_TRUE(issue) << issue.error().Text();
  EXPECT_EQ(client().GetIssueBody("acme", "widgets", issue->number).value(), "- [ ] #2");
  EXPECT_THAT(client().CreateIssue("acme", "widgets", {}),
              HasError(HasSubstr("forge.CreateIssue: failed to create issue: ")));
  EXPECT_THAT(client().GetIssueBody("acme", "widgets", 77),
              HasError(HasSubstr("forge.GetIssueBody: failed to get issue body: ")));

  auto pr = client().CreatePullRequest(
      "acme", "widgets",
      {.head = "feature", .base = "main", .title = "WIP: Feature", .body = "#2"});
  ASSERT_TRUE(pr) << pr.error().Text();
  EXPECT_TRUE(pr->draft);
  EXPECT_EQ(pr->mergeable, false);  // Forgejo never calls a draft mergeable
  ASSERT_TRUE(pr->head);
  EXPECT_EQ(pr->head->sha, std::string(40, 'f'));
  // A head branch the forge does not have is not found.
  auto unknown =
      client().CreatePullRequest("acme", "widgets", {.head = "nope", .base = "main", .title = "x"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(forgejo::StatusOf(unknown.error()), 404);
  auto again = client().GetPullRequest("acme", "widgets", pr->number);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "#2");
  EXPECT_THAT(
      client()
          .CreatePullRequest("acme", "widgets", {.head = "feature", .base = "main", .title = "dup"})
          .error()
          .Text(),
      HasSubstr("forge.CreatePullRequest: failed to create pull request: "));
  EXPECT_THAT(client().GetPullRequest("acme", "widgets", issue->number),
              HasError(HasSubstr("forge.GetPullRequest: failed to get pull request: ")));
}

TEST_F(ForgeTest, Webhooks) {
  auto hook = client().CreateRepoWebhook(
      "acme", "widgets",
      {.type = "forgejo",
       .config = {{"url", "http://hooks.example/x"}, {"content_type", "json"}, {"secret", "s"}},
       .events = {"pull_request"},
       .active = true});
  ASSERT_TRUE(hook) << hook.error().Text();
  EXPECT_TRUE(hook->active);
  EXPECT_EQ(hook->config.count("secret"), 0u);
  EXPECT_EQ(hook->config.at("url"), "http://hooks.example/x");
  auto hooks = client().ListRepoWebhooks("acme", "widgets");
  ASSERT_TRUE(hooks);
  ASSERT_EQ(hooks->size(), 1u);
  EXPECT_EQ((*hooks)[0].events, std::vector<std::string>{"pull_request"});
  EXPECT_THAT(client().CreateRepoWebhook("acme", "widgets", {.type = "carrier-pigeon"}),
              HasError(HasSubstr("forge.CreateRepoWebhook: failed to create repo webhook: ")));
  EXPECT_THAT(client().ListRepoWebhooks("acme", "gone"),
              HasError(HasSubstr("forge.ListRepoWebhooks: failed to list repo webhooks: ")));
}

TEST_F(ForgeTest, IteratorsFetchLazilyAndStopWhenAsked) {
  for (int i = 0; i < 120; ++i) addPull("pr", "", "b" + std::to_string(i));
  int seen = 0;
  client().ListPullRequestsIter("acme", "widgets",
                                "open")([&](const PullRequest& pr, const Error& e) {
    EXPECT_FALSE(e);
    EXPECT_GT(pr.number, 0);
    return ++seen < 60;
  });
  EXPECT_EQ(seen, 60);
  EXPECT_EQ(requestsTo("/api/v1/repos/acme/widgets/pulls").size(), 2u);

  sim().ClearRequests();
  seen = 0;
  client().ListPullRequestsIter("acme", "widgets", "all")([&](const PullRequest&, const Error&) {
    ++seen;
    return true;
  });
  EXPECT_EQ(seen, 120);
  EXPECT_EQ(requestsTo("/api/v1/repos/acme/widgets/pulls").size(), 3u);

  // An error is passed once, with no item, and ends the walk.
  std::vector<std::string> errors;
  int items = 0;
  client().ListOrgReposIter("nowhere")([&](const Repository& r, const Error& e) {
    if (e) {
      EXPECT_EQ(r.id, 0);
      errors.push_back(e.Text());
    } else {
      ++items;
    }
    return true;
  });
  EXPECT_EQ(items, 0);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("forge.ListOrgRepos: failed to list org repos: "));

  std::vector<std::string> names;
  client().ListUserReposIter()([&](const Repository& r, const Error& e) {
    EXPECT_FALSE(e);
    names.push_back(r.name);
    return true;
  });
  EXPECT_TRUE(names.empty());
  int org_repos = 0;
  client().ListOrgReposIter("acme")([&](const Repository&, const Error& e) {
    EXPECT_FALSE(e);
    ++org_repos;
    return true;
  });
  EXPECT_EQ(org_repos, 1);
  auto listed = client().ListOrgRepos("acme");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
}

}  // namespace
}  // namespace tamo::forge
