// The simulator's wire behaviour, checked with a plain HTTP client: the parts of
// Forgejo's answers that clients depend on.

#include "support/forge_sim/forge_sim.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"
#include "net/http_client.h"

namespace tamo::forgesim {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.token = "T";
    sim_ = std::make_unique<ForgeSim>(o);
    sim_->AddRepo({.owner = "acme", .name = "widgets", .branches = {{"main", "m"}}});
    ASSERT_FALSE(sim_->Start());
  }

  net::ClientResponse call(std::string method, std::string path, std::string body = {},
                           std::string auth = "token T",
                           std::string content_type = "application/json") {
    net::ClientRequest req;
    req.method = std::move(method);
    req.url = sim_->URL() + path;
    if (!auth.empty()) req.headers.Set("Authorization", auth);
    if (!content_type.empty()) req.headers.Set("Content-Type", content_type);
    req.body = std::move(body);
    auto r = http_.Do(Context::Background(), req);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : net::ClientResponse{};
  }

  std::unique_ptr<ForgeSim> sim_;
  net::HttpClient http_;
};

TEST_F(SimTest, PagesListsAsForgejoDoes) {
  for (int i = 0; i < 7; ++i) {
    sim_->AddPull("acme", "widgets", {.title = "p" + std::to_string(i), .head_ref = "b"});
  }
  std::string root = sim_->URL() + "/api/v1/repos/acme/widgets/pulls?";
  auto mid = call("GET", "/api/v1/repos/acme/widgets/pulls?state=all&page=2&limit=3");
  EXPECT_EQ(mid.status, 200);
  EXPECT_EQ(mid.headers.Get("X-Total-Count"), "7");
  EXPECT_EQ(mid.headers.Get("Link"), "<" + root + "limit=3&page=3&state=all>; rel=\"next\",<" +
                                         root + "limit=3&page=3&state=all>; rel=\"last\",<" + root +
                                         "limit=3&page=1&state=all>; rel=\"first\",<" + root +
                                         "limit=3&page=1&state=all>; rel=\"prev\"");
  EXPECT_EQ(json::Parse(mid.body)->as_array().size(), 3u);

  auto last = call("GET", "/api/v1/repos/acme/widgets/pulls?state=all&page=3&limit=3");
  EXPECT_EQ(json::Parse(last.body)->as_array().size(), 1u);
  EXPECT_THAT(last.headers.Get("Link"), Not(HasSubstr("rel=\"next\"")));
  EXPECT_THAT(last.headers.Get("Link"), Not(HasSubstr("rel=\"last\"")));

  // A page far past the end (near the integer limit) is empty, with links to the last.
  auto far =
      call("GET", "/api/v1/repos/acme/widgets/pulls?state=all&limit=3&page=9223372036854775807");
  EXPECT_EQ(far.status, 200);
  EXPECT_EQ(json::Parse(far.body)->as_array().size(), 0u);
  EXPECT_THAT(far.headers.Get("Link"), HasSubstr("page=2&state=all>; rel=\"prev\""));

  auto one = call("GET", "/api/v1/repos/acme/widgets/pulls?state=all&limit=50");
  EXPECT_FALSE(one.headers.Has("Link"));
  EXPECT_EQ(json::Parse(one.body)->as_array().size(), 7u);

  for (int i = 0; i < 60; ++i) sim_->AddLabel("acme", "widgets", {.name = "l" + std::to_string(i)});
  // Labels: no Link; page missing means every row; limit defaults to 30, caps at 50.
  auto all = call("GET", "/api/v1/repos/acme/widgets/labels");
  EXPECT_EQ(json::Parse(all.body)->as_array().size(), 60u);
  EXPECT_FALSE(all.headers.Has("Link"));
  auto dflt = call("GET", "/api/v1/repos/acme/widgets/labels?page=1");
  EXPECT_EQ(json::Parse(dflt.body)->as_array().size(), 30u);
  auto capped = call("GET", "/api/v1/repos/acme/widgets/labels?page=1&limit=500");
  EXPECT_EQ(json::Parse(capped.body)->as_array().size(), 50u);
  EXPECT_EQ(capped.headers.Get("X-Total-Count"), "60");

  // The combined status pages its statuses; a page without any is the zero object.
  sim_->AddStatus("acme", "widgets", {.sha = "m", .context = "ci", .status = "success"});
  auto first = call("GET", "/api/v1/repos/acme/widgets/commits/main/status?page=1");
  EXPECT_EQ(json::Parse(first.body)->as_object().at("state").as_string(), "success");
  EXPECT_EQ(first.headers.Get("X-Total-Count"), "1");
  for (const char* page : {"2", "9223372036854775807"}) {
    SCOPED_TRACE(page);
    auto past =
        call("GET", std::string("/api/v1/repos/acme/widgets/commits/main/status?page=") + page);
    EXPECT_EQ(past.status, 200);
    auto v = json::Parse(past.body);
    ASSERT_TRUE(v && v->is_object());
    const auto& o = v->as_object();
    EXPECT_EQ(o.at("sha").as_string(), "");
    EXPECT_TRUE(o.at("statuses").is_null());
    EXPECT_FALSE(past.headers.Has("X-Total-Count"));
  }
}

TEST_F(SimTest, AuthenticatesLikeForgejo) {
  auto bad = call("GET", "/api/v1/version", {}, "token wrong");
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.body, "{\"message\":\"user does not exist [uid: 0, name: ]\",\"url\":\"" +
                          sim_->URL() + "/api/swagger\"}\n");
  EXPECT_EQ(call("GET", "/api/v1/version", {}, "").status, 200);
  EXPECT_EQ(call("GET", "/api/v1/user", {}, "Bearer T").status, 200);
  EXPECT_EQ(call("GET", "/api/v1/user", {}, "Basic VDo=").status, 200);  // "T:"
  auto anon = call("POST", "/api/v1/repos/acme/widgets/issues", R"({"title":"x"})", "");
  EXPECT_EQ(anon.status, 401);
  EXPECT_THAT(anon.body, HasSubstr("token is required"));
  EXPECT_EQ(call("GET", "/api/v1/nothing/here").status, 404);
  auto missing = call("GET", "/api/v1/repos/acme/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_THAT(missing.body, HasSubstr("\"errors\":[]"));
}

TEST_F(SimTest, DecodesBodiesByContentTypeAndIgnoresDraft) {
  int64_t n = sim_->AddPull("acme", "widgets", {.title = "WIP: x", .head_ref = "b"});
  std::string path = "/api/v1/repos/acme/widgets/pulls/" + std::to_string(n);
  auto r = call("PATCH", path, R"({"draft":false})");
  EXPECT_EQ(r.status, 201);
  EXPECT_TRUE(json::Parse(r.body)->as_object().at("draft").as_bool());
  EXPECT_EQ(sim_->GetIssue("acme", "widgets", n)->title, "WIP: x");

  // PATCH without a JSON type is form-decoded: nothing changes.
  std::string issue = "/api/v1/repos/acme/widgets/issues/" + std::to_string(n);
  EXPECT_EQ(call("PATCH", issue, R"({"title":"new"})", "token T", "").status, 201);
  EXPECT_EQ(sim_->GetIssue("acme", "widgets", n)->title, "WIP: x");
  EXPECT_EQ(call("PATCH", issue, R"({"title":"new"})").status, 201);
  EXPECT_EQ(sim_->GetIssue("acme", "widgets", n)->title, "new");
  // POST without any type is refused.
  EXPECT_EQ(call("POST", issue + "/comments", R"({"body":"x"})", "token T", "").status, 422);
}

TEST_F(SimTest, MergeValidatesTheBodyBeforeThePullRequest) {
  int64_t closed =
      sim_->AddPull("acme", "widgets", {.title = "x", .state = "closed", .head_ref = "b"});
  int64_t merged =
      sim_->AddPull("acme", "widgets", {.title = "y", .head_ref = "c", .merged = true});
  auto merge = [&](int64_t n, const char* body) {
    return call("POST", "/api/v1/repos/acme/widgets/pulls/" + std::to_string(n) + "/merge", body)
        .status;
  };
  EXPECT_EQ(merge(closed, R"({"Do":"bogus"})"), 422);
  EXPECT_EQ(merge(closed, R"({"Do":"squash"})"), 404);
  EXPECT_EQ(merge(merged, R"({"Do":"squash"})"), 405);
}

TEST(SimFixture, LoadsTheDemoFixture) {
  ForgeSim sim;
  ASSERT_FALSE(sim.LoadFixtureFile(std::string(FORGE_SIM_TESTDATA) + "/demo.json"));
  auto epic = sim.GetIssue("acme", "widgets", 1);
  ASSERT_TRUE(epic);
  EXPECT_EQ(epic->labels, std::vector<std::string>{"epic"});
  EXPECT_EQ(
      std::chrono::duration_cast<std::chrono::seconds>(epic->created_at.time_since_epoch()).count(),
      1740823200);
  auto child = sim.GetIssue("acme", "widgets", 4);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->assignees, std::vector<std::string>{"bob"});
  EXPECT_EQ(child->comments.at(0).created_at, SystemTime(std::chrono::seconds(1740900600)));
  auto pr = sim.GetIssue("acme", "widgets", 5);
  ASSERT_TRUE(pr && pr->is_pull);
  EXPECT_EQ(pr->merge_outcome->status, 409);
  EXPECT_EQ(pr->reviews.at(0).state, "REQUEST_CHANGES");
  EXPECT_EQ(sim.GetRepo("acme", "widgets")->labels.at(0).color, "ff0000");
  EXPECT_EQ(sim.GetRepo("acme", "widgets")->statuses.size(), 1u);

  // Malformed fixtures are errors, never a crash.
  for (const char* bad : {R"({"repos": [{"name": 5}]})",
                          R"({"repos": [{"owner": "o", "name": "r", "issues": [
                               {"title": "t", "created_at": "2025-03-01T10:00:00+ab:cd"}]}]})",
                          R"({"repos": [{"owner": "o", "name": "r", "issues": [
                               {"title": "t", "created_at": "9999-03-01T10:00:00Z"}]}]})",
                          R"({"repos": [{"owner": "o", "name": "r", "issues": [
                               {"title": "t", "created_at": "2025-02-31T10:00:00Z"}]}]})"}) {
    SCOPED_TRACE(bad);
    ForgeSim broken;
    EXPECT_THAT(broken.LoadFixture(bad).Text(), HasSubstr("forge simulator: fixture: "));
  }
}

TEST_F(SimTest, ServesConcurrentRequests) {
  int64_t n = sim_->AddIssue("acme", "widgets", {.title = "busy"});
  std::string path = "/api/v1/repos/acme/widgets/issues/" + std::to_string(n) + "/comments";
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        call("POST", path, "{\"body\":\"t" + std::to_string(t) + "\"}");
        call("GET", path);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(sim_->GetIssue("acme", "widgets", n)->comments.size(), 90u);
  EXPECT_EQ(sim_->Requests().size(), 180u);
}

// Faults act on the matching requests only, every N-th of them when asked, and
// leave the others to the forge.
TEST_F(SimTest, FaultsAnswerEveryNthAndAddHeaders) {
  const std::string labels = "/api/v1/repos/acme/widgets/labels";
  sim_->AddFault({.path = labels, .status = 500, .every = 3});
  net::Headers runaway;
  runaway.Set("Link", "<x?page=999>; rel=\"last\"");
  sim_->AddFault({.method = "GET",
                  .path = "/api/v1/repos/acme/widgets/issues",
                  .kind = FaultKind::kHeaders,
                  .headers = runaway});
  std::vector<int> statuses;
  for (int i = 0; i < 6; ++i) statuses.push_back(call("GET", labels).status);
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 500, 200, 200, 500}));
  auto issues = call("GET", "/api/v1/repos/acme/widgets/issues");
  EXPECT_EQ(issues.status, 200);
  EXPECT_EQ(issues.body, "[]\n");
  EXPECT_EQ(issues.headers.Get("Link"), "<x?page=999>; rel=\"last\"");

  // Once `times` actions are spent the fault is gone.
  sim_->ClearFaults();
  sim_->AddFault({.path = labels, .status = 503, .times = 1});
  EXPECT_EQ(call("GET", labels).status, 503);
  EXPECT_EQ(call("GET", labels).status, 200);
}

TEST_F(SimTest, ResetAndStallAnswerNothing) {
  const std::string version = "/api/v1/version";
  net::ClientRequest req;
  req.url = sim_->URL() + version;
  sim_->AddFault({.path = version, .times = 1, .kind = FaultKind::kReset});
  EXPECT_FALSE(http_.Do(Context::Background(), req));
  EXPECT_EQ(sim_->Requests().back().status, 0);
  EXPECT_EQ(call("GET", version).status, 200);

  // A stall holds the request until the faults are cleared, even after its
  // client gave up; the client's own deadline is what ends its wait.
  sim_->AddFault({.kind = FaultKind::kStall});
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(200));
  auto timed = http_.Do(ctx, req);
  ASSERT_FALSE(timed);
  EXPECT_TRUE(Is(timed.error(), ErrDeadlineExceeded())) << timed.error().Text();
  std::thread waiter([&] { EXPECT_FALSE(http_.Do(Context::Background(), req)); });
  while (sim_->Stalled() < 2) std::this_thread::yield();
  sim_->ClearFaults();
  waiter.join();
  EXPECT_EQ(call("GET", version).status, 200);

  // Stop ends a stall too, and returns.
  sim_->AddFault({.kind = FaultKind::kStall});
  std::thread held([&] { EXPECT_FALSE(http_.Do(Context::Background(), req)); });
  while (sim_->Stalled() < 1) std::this_thread::yield();
  sim_->Stop();
  held.join();
  EXPECT_EQ(sim_->Stalled(), 0);
}

// The delay holds each answer back; requests in flight wait side by side, and
// the log's times show it.
TEST_F(SimTest, DelayedAnswersOverlap) {
  ASSERT_FALSE(sim_->LoadFixture(R"({"delay_ms": 300})"));
  sim_->ClearRequests();
  const auto start = std::chrono::steady_clock::now();
  std::thread other([&] { EXPECT_EQ(call("GET", "/api/v1/repos/acme/widgets").status, 200); });
  EXPECT_EQ(call("GET", "/api/v1/repos/acme/widgets/issues").status, 200);
  other.join();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  auto log = sim_->Requests();
  ASSERT_EQ(log.size(), 2u);
  for (const auto& r : log) EXPECT_GE(r.answered - r.received, std::chrono::milliseconds(300));
  // Both were being delayed at once: neither was answered before the other arrived.
  EXPECT_LT(std::max(log[0].received, log[1].received), std::min(log[0].answered, log[1].answered))
      << "the two waited one after the other";
  sim_->SetDelay(std::chrono::milliseconds(0));
  sim_->ClearRequests();
  EXPECT_EQ(call("GET", "/api/v1/repos/acme/widgets").status, 200);
  EXPECT_LT(sim_->Requests()[0].answered - sim_->Requests()[0].received,
            std::chrono::milliseconds(300));
}

}  // namespace
}  // namespace tamo::forgesim
