// The Forgejo REST layer on its own: decoding, option bodies, paging headers,
// path segments and version texts.

#include <gtest/gtest.h>

#include <optional>

#include "base/json.h"
#include "scm/forge/forgejo/api_client.h"
#include "scm/forge/forgejo/types.h"

namespace tamo::forge::forgejo {
namespace {

TEST(ForgejoTypes, DecodesPullRequestWithGoRules) {
  // Keys in another case, unknown keys, nulls and nested records as Forgejo sends them.
  const char* text = R"({
    "ID": 7, "Number": 12, "title": "WIP: x", "body": "Fixes #3", "state": "open",
    "merged": false, "mergeable": true, "draft": true, "unknown_key": [1, 2],
    "user": {"id": 1, "LOGIN": "alice", "last_login": "0001-01-01T00:00:00Z"}, "merged_by": null, "merged_at": null,
    "labels": [{"id": 5, "name": "epic", "color": "ff0000"}], "assignees": null,
    "head": {"label": "feat", "ref": "feat", "sha": "abc", "repo_id": 2,
             "repo": {"id": 2, "name": "w", "owner": {"login": "acme"}, "parent": null}},
    "base": {"ref": "main", "sha": "def"},
    "created_at": "2025-06-11T09:38:15+02:00", "updated_at": "2025-06-11T07:38:16.5Z"})";
  PullRequest pr;
  ASSERT_FALSE(json::Unmarshal(text, pr));
  EXPECT_EQ(pr.id, 7);
  EXPECT_EQ(pr.number, 12);
  EXPECT_EQ(pr.mergeable, true);
  EXPECT_TRUE(pr.draft);
  ASSERT_TRUE(pr.user);
  EXPECT_EQ(pr.user->login, "alice");
  EXPECT_FALSE(pr.user->last_login);  // Go's zero time reads as unset
  EXPECT_FALSE(pr.merged_by);
  EXPECT_FALSE(pr.merged_at);
  ASSERT_EQ(pr.labels.size(), 1u);
  EXPECT_EQ(pr.labels[0].name, "epic");
  EXPECT_TRUE(pr.assignees.empty());
  ASSERT_TRUE(pr.head);
  EXPECT_EQ(pr.head->sha, "abc");
  ASSERT_TRUE(pr.head->repo);
  EXPECT_EQ(pr.head->repo->owner->login, "acme");
  ASSERT_TRUE(pr.created_at);
  ASSERT_TRUE(pr.updated_at);
  EXPECT_EQ(*pr.updated_at - *pr.created_at, std::chrono::milliseconds(1500));

  // A wrong type is an error naming the member.
  Issue bad;
  Error e = json::Unmarshal(R"({"number": "12"})", bad);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("number"), std::string::npos) << e.Text();
}

TEST(ForgejoTypes, ParsesTimestamps) {
  struct Case {
    const char* text;
    std::optional<long long> unix;  // nothing: refused
  };
  const Case cases[] = {
      {"2025-06-11T09:38:15Z", 1749634695},
      {"2025-06-11T09:38:15+02:00", 1749627495},
      {"2025-06-11T09:38:15-00:30", 1749636495},
      {"2025-06-11T09:38:15.999999999Z", 1749634695},
      {"2025-06-11 09:38:15", std::nullopt},
      {"0001-01-01T00:00:00Z", -62135596800},
      {"0000-01-01T00:00:00Z", -62167219200},
      // Past the nanosecond clock's 2262.
      {"2263-01-01T00:00:00Z", 9246182400},
      {"9999-12-31T23:59:59.999999999Z", 253402300799},
      {"2025-13-11T09:38:15Z", std::nullopt},
      {"2025-02-30T09:38:15Z", std::nullopt},
      {"2025-06-11T09:38:60Z", std::nullopt},
      {"2025-06-11T09:38:15+24:00", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseTime(c.text);
    if (!c.unix) {
      EXPECT_FALSE(t);
      continue;
    }
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(t->seconds.time_since_epoch().count(), *c.unix);
  }
}

TEST(ForgejoTypes, TimesPastTheNanosecondClockRoundTrip) {
  // Read from a record and written into an option body, unchanged.
  for (const char* text : {"2263-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999Z"}) {
    SCOPED_TRACE(text);
    Issue issue;
    ASSERT_FALSE(json::Unmarshal(std::string(R"({"due_date":")") + text + R"("})", issue));
    ASSERT_TRUE(issue.due_date);
    EditIssueOption edit;
    edit.due_date = *issue.due_date;
    const std::string body = json::Write(Encode(edit));
    EXPECT_NE(body.find(std::string(R"("due_date":")") + text + '"'), std::string::npos) << body;
  }
}

TEST(ForgejoTypes, EncodesOptionsWithForgejoNamesInOrder) {
  EditIssueOption edit;
  edit.body = "new <body>";
  EXPECT_EQ(json::Write(Encode(edit)),
            R"({"title":"","body":"new \u003cbody\u003e","ref":null,"assignees":null,)"
            R"("milestone":null,"state":null,"due_date":null,"unset_due_date":null})");

  EditIssueOption assign;
  assign.assignees = std::vector<std::string>{};
  EXPECT_NE(json::Write(Encode(assign)).find(R"("assignees":[])"), std::string::npos);

  MergePullRequestOption merge;
  merge.style = "squash";
  merge.delete_branch_after_merge = true;
  EXPECT_EQ(json::Write(Encode(merge)),
            R"({"Do":"squash","MergeCommitID":"","MergeTitleField":"","MergeMessageField":"",)"
            R"("delete_branch_after_merge":true,"force_merge":false,"head_commit_id":"",)"
            R"("merge_when_checks_succeed":false})");

  CreateHookOption hook;
  hook.type = "forgejo";
  hook.config = {{"url", "http://x"}, {"content_type", "json"}};
  hook.active = true;
  EXPECT_EQ(json::Write(Encode(hook)),
            R"({"type":"forgejo","config":{"content_type":"json","url":"http://x"},)"
            R"("events":[],"branch_filter":"","active":true,"authorization_header":""})");

  CreateOrgOption org;
  org.name = "acme";
  EXPECT_EQ(json::Write(Encode(org)).substr(0, 20), R"({"username":"acme",")");
}

TEST(ForgejoPaging, ReadsLinkHeader) {
  PageInfo info;
  ParseLinkHeader(
      "<http://f/api/v1/repos/o/r/pulls?limit=50&page=2&state=open>; rel=\"next\","
      "<http://f/api/v1/repos/o/r/pulls?limit=50&page=3&state=open>; rel=\"last\"",
      info);
  EXPECT_EQ(info.next_page, 2);
  EXPECT_EQ(info.link_last_page, 3);
  EXPECT_EQ(info.prev_page, 0);

  PageInfo last;
  ParseLinkHeader(
      "<http://f/x?limit=50&page=1>; rel=\"first\", <http://f/x?limit=50&page=2>; rel=\"prev\"",
      last);
  EXPECT_EQ(last.first_page, 1);
  EXPECT_EQ(last.prev_page, 2);
  EXPECT_EQ(last.next_page, 0);
  EXPECT_EQ(last.link_last_page, 0);
}

TEST(ForgejoPaths, SegmentsCannotLeaveTheirPlace) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"acme", "acme"}, {"a/b", "a%2Fb"}, {"..", "%2E%2E"}, {".", "%2E"},   {"x?y", "x%3Fy"},
      {"x#y", "x%23y"}, {"50%", "50%25"}, {"a b", "a%20b"}, {"...", "..."}, {"v1.2", "v1.2"},
  };
  for (const auto& c : cases) {
    auto s = PathSegment(c.in);
    ASSERT_TRUE(s) << c.in;
    EXPECT_EQ(*s, c.out);
  }
  EXPECT_FALSE(PathSegment(""));
}

TEST(ForgejoVersion, ParsesForgejoAndGiteaVersions) {
  struct Case {
    const char* text;
    bool ok;
    int major, minor, patch;
  };
  const Case cases[] = {
      {"11.0.1+gitea-1.22.0", true, 11, 0, 1},
      {"12.0.0-dev-412-7958942e3e+gitea-1.22.0", true, 12, 0, 0},
      {"v1.21", true, 1, 21, 0},
      {"1.10.3", true, 1, 10, 3},
      {"", false, 0, 0, 0},
      {"<html>", false, 0, 0, 0},
      {"1.x.0", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int a = -1, b = -1, p = -1;
    ASSERT_EQ(ParseVersion(c.text, a, b, p), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(a, c.major);
    EXPECT_EQ(b, c.minor);
    EXPECT_EQ(p, c.patch);
  }
}

}  // namespace
}  // namespace tamo::forge::forgejo
