// Comment lists and the pull request summary, on a forge that pages comments and
// on one that, like Forgejo, sends the whole list for every page.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scm/forge/forge_test_support.h"
#include "support/result_matchers.h"

namespace tamo::forge {
namespace {

using tamo::testing::HasError;

using ::testing::HasSubstr;

class CommentsTest : public ForgeTest, public ::testing::WithParamInterface<bool> {
 protected:
  int64_t prWithComments(int count) {
    int64_t n = addPull("feature");
    for (int i = 0; i < count; ++i) {
      sim().AddComment("acme", "widgets", n, {.user = "bob", .body = "c" + std::to_string(i)});
    }
    sim().ClearRequests();
    return n;
  }
  size_t commentRequests(int64_t n) {
    return requestsTo("/api/v1/repos/acme/widgets/issues/" + std::to_string(n) + "/comments")
        .size();
  }
};

TEST_P(CommentsTest, CountsAndReadsEveryCommentOnce) {
  bool paging = GetParam();
  sim().SetPageComments(paging);
  struct Case {
    int comments;
    size_t requests;  // on a paging forge; a non-paging one needs one more when >= 50
  };
  for (Case c : {Case{0, 1}, Case{49, 1}, Case{50, 2}, Case{120, 3}}) {
    SCOPED_TRACE(c.comments);
    int64_t n = prWithComments(c.comments);
    size_t expected = paging ? c.requests : (c.comments >= 50 ? 2 : 1);

    auto meta = client().GetPRMeta("acme", "widgets", n);
    ASSERT_TRUE(meta) << meta.error().Text();
    EXPECT_EQ(meta->CommentCount, c.comments);
    EXPECT_EQ(commentRequests(n), expected);

    sim().ClearRequests();
    auto bodies = client().GetCommentBodies("acme", "widgets", n);
    ASSERT_TRUE(bodies) << bodies.error().Text();
    ASSERT_EQ(bodies->size(), static_cast<size_t>(c.comments));
    if (c.comments > 0) {
      EXPECT_EQ(bodies->front().Body, "c0");
      EXPECT_EQ(bodies->front().Author, "bob");
      EXPECT_EQ(bodies->back().Body, "c" + std::to_string(c.comments - 1));
      EXPECT_NE(bodies->front().CreatedAt, SystemTime{});
    }
    EXPECT_EQ(commentRequests(n), expected);

    auto all = client().ListIssueComments("acme", "widgets", n);
    ASSERT_TRUE(all) << all.error().Text();
    EXPECT_EQ(all->size(), static_cast<size_t>(c.comments));
  }
}

INSTANTIATE_TEST_SUITE_P(Forges, CommentsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Paging" : "NotPaging"; });

TEST_F(ForgeTest, PRMetaSummarisesThePullRequest) {
  sim().AddUser({.login = "dev"});
  forgesim::Issue p;
  p.title = "Add widgets";
  p.user = "dev";
  p.head_ref = "feat/widgets";
  p.base_ref = "main";
  p.labels = {"epic", "agent-ready"};
  p.assignees = {"dev", "admin"};
  int64_t n = sim().AddPull("acme", "widgets", p);
  auto m = client().GetPRMeta("acme", "widgets", n);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Number, n);
  EXPECT_EQ(m->Title, "Add widgets");
  EXPECT_EQ(m->State, "open");
  EXPECT_EQ(m->Author, "dev");
  EXPECT_EQ(m->Branch, "feat/widgets");
  EXPECT_EQ(m->BaseBranch, "main");
  EXPECT_EQ(m->Labels, (std::vector<std::string>{"epic", "agent-ready"}));
  EXPECT_EQ(m->Assignees, (std::vector<std::string>{"dev", "admin"}));
  EXPECT_FALSE(m->IsMerged);
  EXPECT_NE(m->CreatedAt, SystemTime{});
  EXPECT_EQ(m->CommentCount, 0);

  // A failing comment list leaves the count reached; a failing read fails.
  sim().AddComment("acme", "widgets", n, {.body = "x"});
  sim().AddFault({.path = "/api/v1/repos/acme/widgets/issues/" + std::to_string(n) + "/comments",
                  .status = 500});
  auto partial = client().GetPRMeta("acme", "widgets", n);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->CommentCount, 0);
  EXPECT_THAT(client().GetCommentBodies("acme", "widgets", n),
              HasError(HasSubstr("forge.GetCommentBodies: failed to get PR comments: 500")));
  EXPECT_THAT(client().GetPRMeta("acme", "widgets", 999),
              HasError(HasSubstr("forge.GetPRMeta: failed to get PR metadata: ")));
}

}  // namespace
}  // namespace tamo::forge
