// Failures: unreachable or strange forges, bad answers, dropped connections, and
// owner or repository values that try to reach another endpoint.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/jobrunner/log_capture.h"
#include "log/errors.h"
#include "scm/forge/forge_test_support.h"
#include "scm/forge/forgejo/api_client.h"
#include "scm/forge/internal.h"
#include "support/result_matchers.h"

namespace tamo::forge {
namespace {

using tamo::testing::HasError;

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A listener that reads each request and closes the connection without answering.
class DroppingServer {
 public:
  DroppingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        (void)::recv(c, buf, sizeof buf, 0);
        ::close(c);
      }
    });
  }
  ~DroppingServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(ForgeTest, NewChecksTheForgeVersion) {
  std::string url = sim().URL();
  struct Case {
    std::string name;
    forgesim::Fault fault;
    std::string cause;  // expected in the text after "forge.New: failed to create client: "
  };
  const Case cases[] = {
      {"html",
       {.path = "/api/v1/version",
        .status = 200,
        .body = "<html>hi</html>",
        .content_type = "text/html"},
       "decode server version: "},
      {"not an object",
       {.path = "/api/v1/version", .status = 200, .body = "[1]"},
       "decode server version: "},
      {"no version",
       {.path = "/api/v1/version", .status = 200, .body = R"({"name":"x"})"},
       "unknown server version \"\""},
      {"too old",
       {.path = "/api/v1/version", .status = 200, .body = R"({"version":"1.10.0"})"},
       "server version 1.10.0 is older than the required 1.11.0"},
      {"server error",
       {.path = "/api/v1/version", .status = 502, .body = "", .content_type = ""},
       "502 Bad Gateway"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim().ClearFaults();
    sim().AddFault(c.fault);
    auto client = New(url, "T");
    ASSERT_FALSE(client);
    EXPECT_THAT(client.error().Text(),
                StartsWith("forge.New: failed to create client: " + c.cause));
    EXPECT_EQ(log::Op(client.error()), "forge.New");
  }
  sim().ClearFaults();

  auto wrong = New(url, "not-the-token");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(),
            "forge.New: failed to create client: user does not exist [uid: 0, name: ]");
  EXPECT_THAT(wrong.error().Text(), Not(HasSubstr("not-the-token")));
  auto anonymous = New(url, "");
  ASSERT_TRUE(anonymous) << anonymous.error().Text();
  EXPECT_FALSE(sim().Requests().back().headers.Has("Authorization"));

  sim().Stop();
  auto down = New(url, "secret-token");
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().Text(), StartsWith("forge.New: failed to create client: Get \""));
  EXPECT_THAT(down.error().Text(), Not(HasSubstr("secret-token")));
}

TEST_F(ForgeTest, BadAnswersBecomeTheOperationErrorWithTheCause) {
  int64_t n = addIssue("x");
  std::string p = "/api/v1/repos/acme/widgets/issues/" + std::to_string(n);
  struct Case {
    std::string name;
    forgesim::Fault fault;
    std::string text;  // after "forge.GetIssue: failed to get issue: "; "*" = any cause
  };
  const Case cases[] = {
      {"message", {.path = p, .status = 500, .body = R"({"message":"boom","url":"u"})"}, "boom"},
      {"no message",
       {.path = p, .status = 500, .body = R"({"message":"","url":"u"})"},
       R"(500 Internal Server Error: {"message":"","url":"u"})"},
      {"empty 403", {.path = p, .status = 403, .body = "", .content_type = ""}, "403 Forbidden"},
      {"html 502",
       {.path = p, .status = 502, .body = "<html>bad gateway</html>", .content_type = "text/html"},
       "502 Bad Gateway: <html>bad gateway</html>"},
      {"html 200",
       {.path = p, .status = 200, .body = "<html>login</html>", .content_type = "text/html"},
       "*"},
      {"truncated 200", {.path = p, .status = 200, .body = R"({"number": 1, "title": )"}, "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim().ClearFaults();
    sim().AddFault(c.fault);
    auto r = client().GetIssue("acme", "widgets", n);
    ASSERT_FALSE(r);
    const std::string prefix = "forge.GetIssue: failed to get issue: ";
    if (c.text == "*") {
      EXPECT_THAT(r.error().Text(), StartsWith(prefix));
      EXPECT_GT(r.error().Text().size(), prefix.size());
    } else {
      EXPECT_THAT(r, HasError(prefix + c.text));
    }
    ASSERT_TRUE(log::As(r.error()));
    EXPECT_TRUE(log::As(r.error())->cause);
  }
  sim().ClearFaults();

  // A fault on the second page drops what the first page brought.
  for (int i = 0; i < 60; ++i) addPull("pr", "", "b" + std::to_string(i));
  sim().AddFault({.path = "/api/v1/repos/acme/widgets/pulls",
                  .query = "page=2",
                  .status = 502,
                  .body = "",
                  .content_type = ""});
  EXPECT_THAT(client().ListPullRequests("acme", "widgets", "open"),
              HasError("forge.ListPullRequests: failed to list pull requests: 502 Bad Gateway"));
  EXPECT_EQ(requestsTo("/api/v1/repos/acme/widgets/pulls").size(), 2u);
}

TEST(ForgeDropped, ADroppedConnectionIsATransportCause) {
  forgesim::ForgeSim sim({.token = "T"});
  sim.AddRepo({.owner = "acme", .name = "widgets"});
  ASSERT_FALSE(sim.Start());
  auto good = New(sim.URL(), "T");
  ASSERT_TRUE(good);

  DroppingServer dropper;
  auto none = New(dropper.URL(), "T");
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().Text(), StartsWith("forge.New: failed to create client: Get \"" +
                                              dropper.URL() + "/api/v1/version\": "));

  // A client whose forge drops connections after it was created.
  Client broken(std::make_shared<forgejo::Client>(dropper.URL(), "T", forgejo::ClientOptions{}),
                dropper.URL(), "T");
  Error e = broken.MergePullRequest("acme", "widgets", 1, "squash");
  EXPECT_THAT(e.Text(),
              StartsWith("forge.MergePullRequest: failed to merge pull request: Post \""));
  EXPECT_THAT(broken.SetPRDraft("acme", "widgets", 1, false).Text(),
              StartsWith("forge.SetPRDraft: failed to update draft status: Get \""));
  EXPECT_THAT(broken.ListPullRequests("acme", "widgets", "open"),
              HasError(StartsWith("forge.ListPullRequests: failed to list pull requests: Get \"")));
  EXPECT_THAT(e.Text(), Not(HasSubstr("token T")));
}

TEST_F(ForgeTest, OwnerAndRepoStayOneSegment) {
  // Each value is sent escaped and reaches the issue endpoint of a repository with
  // exactly that name (there is none, so the forge answers 404).
  const std::string values[] = {"a/b", "..", ".", "x?y", "x#y", "%2F", "../../user", "a b"};
  for (const auto& v : values) {
    SCOPED_TRACE(v);
    sim().ClearRequests();
    auto owner = client().GetIssue(v, "widgets", 1);
    ASSERT_FALSE(owner);
    EXPECT_EQ(forgejo::StatusOf(owner.error()), 404);
    auto repo = client().ListIssues("acme", v, {});
    ASSERT_FALSE(repo);
    EXPECT_EQ(forgejo::StatusOf(repo.error()), 404);
    Error draft = client().SetPRDraft(v, "widgets", 1, true);
    EXPECT_EQ(forgejo::StatusOf(draft), 404);
    auto reqs = sim().Requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].segments,
              (std::vector<std::string>{"api", "v1", "repos", v, "widgets", "issues", "1"}));
    EXPECT_EQ(reqs[1].segments,
              (std::vector<std::string>{"api", "v1", "repos", "acme", v, "issues"}));
    EXPECT_EQ(reqs[2].segments,
              (std::vector<std::string>{"api", "v1", "repos", v, "widgets", "pulls", "1"}));
    EXPECT_EQ(reqs[2].method, "GET");
  }
  // The escaped forms, as they travel.
  sim().ClearRequests();
  (void)client().GetIssue("..", "x?y", 1);
  EXPECT_EQ(sim().Requests().at(0).raw_path, "/api/v1/repos/%2E%2E/x%3Fy/issues/1");

  // References are segments too.
  auto status = client().GetCombinedStatus("acme", "widgets", "../../../user");
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(sim().Requests().back().segments.at(6), "../../../user");

  // An empty owner is refused before anything is sent.
  sim().ClearRequests();
  EXPECT_THAT(
      client().CreateIssueComment("", "widgets", 3, "x"),
      HasError(StartsWith("forge.CreateIssueComment: failed to create comment: path segment")));
  EXPECT_THAT(client().SetPRDraft("acme", "", 3, true).Text(),
              StartsWith("forge.SetPRDraft: create request: "));
  EXPECT_TRUE(sim().Requests().empty());
}

// A forge whose paging never ends: a Link header naming a last page far beyond
// the list (the pages past its end are empty), or pages that repeat for ever.
TEST_F(ForgeTest, PagingStopsAtAnEmptyPageAndAtTheCeiling) {
  jobrunner::testing::LogCapture logs;
  for (int i = 0; i < 3; ++i) addPull("p" + std::to_string(i));
  const std::string pulls = "/api/v1/repos/acme/widgets/pulls";
  const std::string issues = "/api/v1/repos/acme/widgets/issues";
  net::Headers runaway;
  runaway.Set("Link", "<" + sim().URL() + "/api/v1/x?page=999999999>; rel=\"last\"");
  sim().AddFault(
      {.method = "GET", .path = pulls, .kind = forgesim::FaultKind::kHeaders, .headers = runaway});
  sim().AddFault({.method = "GET",
                  .path = issues,
                  .status = 200,
                  .body = R"([{"number":7,"title":"again","state":"open"}])",
                  .headers = runaway});

  auto listed = client().ListPullRequests("acme", "widgets", "all");
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_EQ(listed->size(), 3u);
  EXPECT_EQ(requestsTo(pulls).size(), 2u);  // the list, then an empty page

  auto repeated = client().ListAllIssues("acme", "widgets", {});
  ASSERT_TRUE(repeated) << repeated.error().Text();
  EXPECT_EQ(static_cast<int64_t>(requestsTo(issues).size()), detail::kMaxPages);
  EXPECT_EQ(requestsTo(issues).back().query,
            "limit=50&page=" + std::to_string(detail::kMaxPages) + "&state=open&type=issues");
  EXPECT_THAT(
      logs.With("[WRN] page ceiling"),
      ::testing::ElementsAre("[WRN] page ceiling reached list=\"forge.ListAllIssues\" pages=200"));
}

// Paging numbers at the integer limit are read without overflow: the walk still
// ends (at the empty page after the list).
TEST_F(ForgeTest, PagingHeadersAtTheIntegerLimit) {
  for (int i = 0; i < 3; ++i) addPull("p" + std::to_string(i));
  const std::string pulls = "/api/v1/repos/acme/widgets/pulls";
  net::Headers huge;
  huge.Set("Link", "<" + sim().URL() + "/api/v1/x?page=9223372036854775807>; rel=\"prev\"");
  huge.Set("X-Total-Count", "9223372036854775807");
  sim().AddFault(
      {.method = "GET", .path = pulls, .kind = forgesim::FaultKind::kHeaders, .headers = huge});
  auto listed = client().ListPullRequests("acme", "widgets", "all");
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_EQ(listed->size(), 3u);
}

TEST(RetryAfterTest, ReadsWholeSecondsWithinBounds) {
  using namespace std::chrono_literals;
  const std::vector<std::pair<std::string, std::chrono::milliseconds>> cases = {
      {"", 1s},
      {"0", 0s},
      {"2", 2s},
      {" 3 ", 3s},
      {"30", 10s},
      {"-1", 1s},
      {"1.5", 1s},
      {"Wed, 21 Oct 2026 07:28:00 GMT", 1s},
      {"9223372036854775807", 10s},
      {"99999999999999999999", 1s},
  };
  for (const auto& [header, want] : cases) {
    EXPECT_EQ(forgejo::RetryAfter(header), want) << header;
  }
}

}  // namespace
}  // namespace tamo::forge
