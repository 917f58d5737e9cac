// Every endpoint against a recording stub of the platform API: what is sent,
// and how each kind of answer comes back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>

#include "agent/lifecycle/client.h"
#include "log/errors.h"
#include "support/api_stub/api_stub.h"

namespace tamo::agentic {
namespace {

using testing::ApiStub;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kToken[] = "secret-token-42";

template <class T>
Error errOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

// How an endpoint treats the answer: it decodes a body, ignores it, hands a
// status failure back unwrapped, or is the health probe.
enum class Kind { kReads, kNoBody, kBare, kPing };

struct Endpoint {
  std::string name;
  std::function<Error(const Client&, const Context&)> call;
  std::string method;
  std::string target;
  std::optional<std::string> body;  // exact bytes; none: no body and no Content-Type
  std::string ok_reply;             // a 200 body the endpoint accepts
  Kind kind;
  bool authorized = true;
};

std::vector<Endpoint> endpoints() {
  using C = const Client&;
  using X = const Context&;
  return {
      {"Remember",
       [](C c, X x) {
         return errOf(c.Remember(x, {.Content = "note", .Type = "fact", .Tags = {"a"}}));
       },
       "POST", "/v1/brain/remember", R"({"content":"note","type":"fact","tags":["a"]})",
       R"({"id":"m1"})", Kind::kReads},
      {"Recall", [](C c, X x) { return errOf(c.Recall(x, {.Query = "q", .MinConfidence = 0.0})); },
       "POST", "/v1/brain/recall", R"({"query":"q","min_confidence":0})", R"({"memories":[]})",
       Kind::kReads},
      {"Forget", [](C c, X x) { return c.Forget(x, "a/b"); }, "DELETE", "/v1/brain/forget/a%2Fb",
       std::nullopt, "", Kind::kNoBody},
      {"EnsureCollection", [](C c, X x) { return c.EnsureCollection(x); }, "POST",
       "/v1/brain/collections", std::nullopt, "", Kind::kNoBody},
      {"Ping", [](C c, X x) { return c.Ping(x); }, "GET", "/v1/health", std::nullopt, "",
       Kind::kPing},

      {"ListTasks",
       [](C c, X x) {
         return errOf(c.ListTasks(x, {.Status = "pending", .Labels = {"docs", "ui"}, .Limit = 5}));
       },
       "GET", "/api/tasks?labels=docs%2Cui&limit=5&status=pending", std::nullopt, "[]",
       Kind::kReads},
      {"GetTask", [](C c, X x) { return errOf(c.GetTask(x, "a/b")); }, "GET", "/api/tasks/a%2Fb",
       std::nullopt, R"({"id":"a/b"})", Kind::kReads},
      {"ClaimTask", [](C c, X x) { return errOf(c.ClaimTask(x, "t1")); }, "POST",
       "/api/tasks/t1/claim", R"({"agent_id":"agent-7"})", R"({"id":"t1"})", Kind::kReads},
      {"UpdateTask", [](C c, X x) { return c.UpdateTask(x, "t1", {}); }, "PATCH", "/api/tasks/t1",
       "{}", "", Kind::kNoBody},
      {"CompleteTask", [](C c, X x) { return c.CompleteTask(x, "t1", {.Success = false}); }, "POST",
       "/api/tasks/t1/complete", R"({"success":false})", "", Kind::kNoBody},
      {"CreateTask",
       [](C c, X x) { return errOf(c.CreateTask(x, {.Title = "x", .Labels = {"l"}})); }, "POST",
       "/api/tasks",
       R"({"id":"","title":"x","description":"","priority":"","status":"","labels":["l"],)"
       R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})",
       R"({"id":"t9"})", Kind::kReads},

      {"ListPlans", [](C c, X x) { return errOf(c.ListPlans(x, {.IncludeArchived = true})); },
       "GET", "/v1/plans?include_archived=1", std::nullopt, R"({"plans":[]})", Kind::kReads},
      {"GetPlan", [](C c, X x) { return errOf(c.GetPlan(x, "my plan")); }, "GET",
       "/v1/plans/my%20plan", std::nullopt, R"({"slug":"my plan"})", Kind::kReads},
      {"CreatePlan",
       [](C c, X x) {
         return errOf(c.CreatePlan(
             x, {.Title = "T", .Context = {{"z", 1}, {"a", true}}, .Phases = {{.Name = "p1"}}}));
       },
       "POST", "/v1/plans", R"({"title":"T","context":{"a":true,"z":1},"phases":[{"name":"p1"}]})",
       R"({"slug":"t","phases":1})", Kind::kReads},
      {"UpdatePlanStatus", [](C c, X x) { return c.UpdatePlanStatus(x, "s", ""); }, "PATCH",
       "/v1/plans/s", R"({"status":""})", "", Kind::kBare},
      {"ArchivePlan", [](C c, X x) { return c.ArchivePlan(x, "s", ""); }, "DELETE", "/v1/plans/s",
       std::nullopt, "", Kind::kBare},
      {"GetPhase", [](C c, X x) { return errOf(c.GetPhase(x, "s", "1")); }, "GET",
       "/v1/plans/s/phases/1", std::nullopt, R"({"id":1})", Kind::kReads},
      {"UpdatePhaseStatus", [](C c, X x) { return c.UpdatePhaseStatus(x, "s", "1", "done", "ok"); },
       "PATCH", "/v1/plans/s/phases/1", R"({"notes":"ok","status":"done"})", "", Kind::kBare},
      {"AddCheckpoint", [](C c, X x) { return c.AddCheckpoint(x, "s", "1", "n", {}); }, "POST",
       "/v1/plans/s/phases/1/checkpoint", R"({"note":"n"})", "", Kind::kBare},
      {"UpdateTaskStatus", [](C c, X x) { return c.UpdateTaskStatus(x, "s", "1", 0, "", ""); },
       "PATCH", "/v1/plans/s/phases/1/tasks/0", "{}", "", Kind::kBare},
      {"ToggleTask", [](C c, X x) { return c.ToggleTask(x, "s", "1", 2); }, "POST",
       "/v1/plans/s/phases/1/tasks/2/toggle", std::nullopt, "", Kind::kBare},

      {"ListSessions",
       [](C c, X x) { return errOf(c.ListSessions(x, {.PlanSlug = "p1", .Limit = 10})); }, "GET",
       "/v1/sessions?limit=10&plan_slug=p1", std::nullopt, R"({"sessions":[]})", Kind::kReads},
      {"GetSession", [](C c, X x) { return errOf(c.GetSession(x, "s 1")); }, "GET",
       "/v1/sessions/s%201", std::nullopt, R"({"session_id":"s 1"})", Kind::kReads},
      {"StartSession", [](C c, X x) { return errOf(c.StartSession(x, {.AgentType = "coder"})); },
       "POST", "/v1/sessions", R"({"agent_type":"coder"})", R"({"session_id":"x"})", Kind::kReads},
      {"EndSession", [](C c, X x) { return c.EndSession(x, "s1", "done", ""); }, "POST",
       "/v1/sessions/s1/end", R"({"status":"done"})", "", Kind::kBare},
      {"ContinueSession", [](C c, X x) { return errOf(c.ContinueSession(x, "s1", "coder")); },
       "POST", "/v1/sessions/s1/continue", R"({"agent_type":"coder"})", "{}", Kind::kReads},
      {"ScoreContent",
       [](C c, X x) { return errOf(c.ScoreContent(x, {.Text = "t", .Prompt = "p"})); }, "POST",
       "/v1/score/content", R"({"text":"t","prompt":"p"})", R"({"score":1})", Kind::kReads},
      {"ScoreImprint", [](C c, X x) { return errOf(c.ScoreImprint(x, {.Text = "t"})); }, "POST",
       "/v1/score/imprint", R"({"text":"t"})", "{}", Kind::kReads},
      {"ScoreHealth", [](C c, X x) { return errOf(c.ScoreHealth(x)); }, "GET", "/v1/score/health",
       std::nullopt, R"({"status":"ok"})", Kind::kReads, /*authorized=*/false},
  };
}

class EndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto stub = ApiStub::Start();
    ASSERT_TRUE(stub) << stub.error().Text();
    stub_ = std::move(*stub);
    client_.BaseURL = stub_->URL();
    client_.Token = kToken;
    client_.AgentID = "agent-7";
    client_.HTTPClient = std::make_shared<const net::HttpClient>(
        net::ClientOptions{.timeout = std::chrono::seconds(10)});
  }

  std::unique_ptr<ApiStub> stub_;
  Client client_;
  Context ctx_ = Context::Background();
};

TEST_F(EndpointsTest, SendMethodPathHeadersAndBody) {
  for (const auto& ep : endpoints()) {
    SCOPED_TRACE(ep.name);
    stub_->Clear();
    stub_->SetReply(200, ep.ok_reply);
    Error err = ep.call(client_, ctx_);
    EXPECT_FALSE(err) << err.Text();
    auto reqs = stub_->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    EXPECT_EQ(r.method, ep.method);
    EXPECT_EQ(r.target, ep.target);
    EXPECT_EQ(r.body, ep.body.value_or(""));
    if (ep.body)
      EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    else
      EXPECT_FALSE(r.headers.Has("Content-Type"));
    if (ep.authorized)
      EXPECT_EQ(r.headers.Values("Authorization"),
                std::vector<std::string>{std::string("Bearer ") + kToken});
    else
      EXPECT_FALSE(r.headers.Has("Authorization"));
    EXPECT_EQ(r.headers.Values("Accept"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(r.headers.Get("User-Agent"), "tamo-agentic-client/1.0");
    for (const auto& [name, value] : r.headers.All())
      EXPECT_THAT(value, Not(HasSubstr("agent-7"))) << name;
  }
}

TEST_F(EndpointsTest, StatusFailuresAndEmptySuccesses) {
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    // The APIError expected for a failing status; empty message: a success status.
    std::string message, details;
  } cases[] = {
      {500, R"({"code":7,"message":"boom","details":"disk full"})", "application/json", "boom",
       "disk full"},
      {502, "<html><body>Bad Gateway</body></html>", "text/html", "HTTP 502: Bad Gateway",
       "<html><body>Bad Gateway</body></html>"},
      {404, R"({"message":"","details":"x"})", "application/json", "HTTP 404: Not Found",
       R"({"message":"","details":"x"})"},
      {409, R"({"message":"conflict"})", "application/json", "conflict", ""},
      {301, "", "", "HTTP 301: Moved Permanently", ""},
      {201, "", "", "", ""},
      {204, "", "", "", ""},
  };
  for (const auto& c : cases) {
    for (const auto& ep : endpoints()) {
      SCOPED_TRACE(ep.name + " " + std::to_string(c.status));
      stub_->SetReply(c.status, c.body, c.content_type);
      Error err = ep.call(client_, ctx_);
      std::string op = "agentic.Client." + ep.name;
      EXPECT_THAT(err.Text(), Not(HasSubstr(kToken)));

      if (ep.kind == Kind::kPing) {
        if (c.status < 400)
          EXPECT_FALSE(err) << err.Text();
        else
          EXPECT_EQ(err.Text(), op + ": server returned status " + std::to_string(c.status));
        continue;
      }
      if (c.message.empty()) {  // 2xx with an empty body
        if (ep.kind == Kind::kReads) {
          const log::Err* e = log::As(err);
          ASSERT_NE(e, nullptr);
          EXPECT_EQ(e->op, op);
          EXPECT_EQ(e->msg, "failed to decode response");
        } else {
          EXPECT_FALSE(err) << err.Text();
        }
        continue;
      }
      const APIError* api = err.As<APIError>();
      ASSERT_NE(api, nullptr) << err.Text();
      EXPECT_EQ(api->Code, c.status);
      EXPECT_EQ(api->Message, c.message);
      EXPECT_EQ(api->Details, c.details);
      std::string api_text = c.details.empty() ? c.message : c.message + ": " + c.details;
      if (ep.kind == Kind::kBare)
        EXPECT_EQ(err.Text(), api_text);
      else
        EXPECT_EQ(err.Text(), op + ": API error: " + api_text);
    }
  }
}

TEST_F(EndpointsTest, EmptyBodyOnSuccessReadsAsEndOfInput) {
  stub_->SetReply(201, "", "");
  EXPECT_EQ(errOf(client_.Remember(ctx_, {.Content = "c", .Type = "t"})).Text(),
            "agentic.Client.Remember: failed to decode response: EOF");
  stub_->SetReply(200, "<html></html>", "text/html");
  Error err = errOf(client_.GetPlan(ctx_, "s"));
  const log::Err* e = log::As(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->msg, "failed to decode response");
}

TEST_F(EndpointsTest, TransportFailuresAreRequestFailed) {
  Client down = client_;
  down.BaseURL = "http://127.0.0.1:1";  // nothing listens there
  for (const auto& ep : endpoints()) {
    SCOPED_TRACE(ep.name);
    Error err = ep.call(down, ctx_);
    const log::Err* e = log::As(err);
    ASSERT_NE(e, nullptr) << err.Text();
    EXPECT_EQ(e->op, "agentic.Client." + ep.name);
    EXPECT_EQ(e->msg, "request failed");
    EXPECT_TRUE(e->cause);
    EXPECT_THAT(err.Text(), Not(HasSubstr(kToken)));
  }

  auto [cancelled, cancel] = ctx_.WithCancel();
  cancel();
  Error err = client_.EnsureCollection(cancelled);
  EXPECT_THAT(err.Text(), HasSubstr("agentic.Client.EnsureCollection: request failed: "));
  EXPECT_TRUE(Is(err, ErrCanceled())) << err.Text();
}

TEST_F(EndpointsTest, UnusableBaseURLFailsBeforeSending) {
  struct Case {
    std::string base, want;
  } cases[] = {
      {"http://127.0.0.1:bad",
       R"(agentic.Client.Ping: failed to create request: parse "http://127.0.0.1:bad/v1/health": invalid port ":bad" after host)"},
      {"://nowhere",
       R"(agentic.Client.Ping: failed to create request: parse "://nowhere/v1/health": missing protocol scheme)"},
      {"http://a\nb",
       R"(agentic.Client.Ping: failed to create request: parse "http://a\nb/v1/health": net/url: invalid control character in URL)"},
  };
  for (const auto& c : cases) {
    Client bad = client_;
    bad.BaseURL = c.base;
    EXPECT_EQ(bad.Ping(ctx_).Text(), c.want);
  }
  EXPECT_TRUE(stub_->Requests().empty());
}

TEST_F(EndpointsTest, MissingValuesAndUnencodableBodiesSendNothing) {
  struct Case {
    std::function<Error()> call;
    std::string want;
  } cases[] = {
      {[&] { return errOf(client_.Remember(ctx_, {})); },
       "agentic.Client.Remember: content is required"},
      {[&] { return errOf(client_.Remember(ctx_, {.Content = "c"})); },
       "agentic.Client.Remember: type is required"},
      {[&] {
         return errOf(
             client_.Remember(ctx_, {.Content = "c", .Type = "t", .Confidence = std::nan("")}));
       },
       "agentic.Client.Remember: failed to marshal request: json: unsupported value: NaN"},
      {[&] { return errOf(client_.Recall(ctx_, {})); }, "agentic.Client.Recall: query is required"},
      {[&] { return client_.Forget(ctx_, ""); }, "agentic.Client.Forget: memory ID is required"},
      {[&] { return errOf(client_.GetTask(ctx_, "")); },
       "agentic.Client.GetTask: task ID is required"},
      {[&] { return errOf(client_.ClaimTask(ctx_, "")); },
       "agentic.Client.ClaimTask: task ID is required"},
      {[&] { return client_.UpdateTask(ctx_, "", {}); },
       "agentic.Client.UpdateTask: task ID is required"},
      {[&] { return client_.CompleteTask(ctx_, "", {}); },
       "agentic.Client.CompleteTask: task ID is required"},
      {[&] {
         Task t;
         t.CreatedAt.seconds = std::chrono::sys_days{std::chrono::year{12026} / 1 / 1};
         return errOf(client_.CreateTask(ctx_, t));
       },
       "agentic.Client.CreateTask: failed to marshal task: json: error calling MarshalJSON for "
       "type time.Time: Time.MarshalJSON: year outside of range [0,9999]"},
      {[&] { return errOf(client_.GetPlan(ctx_, "")); },
       "agentic.Client.GetPlan: plan slug is required"},
      {[&] { return errOf(client_.CreatePlan(ctx_, {})); },
       "agentic.Client.CreatePlan: title is required"},
      {[&] { return client_.UpdatePlanStatus(ctx_, "", "x"); },
       "agentic.Client.UpdatePlanStatus: plan slug is required"},
      {[&] { return client_.ArchivePlan(ctx_, "", "r"); },
       "agentic.Client.ArchivePlan: plan slug is required"},
      {[&] { return errOf(client_.GetPhase(ctx_, "s", "")); },
       "agentic.Client.GetPhase: plan slug and phase identifier are required"},
      {[&] { return client_.UpdatePhaseStatus(ctx_, "", "1", "x", ""); },
       "agentic.Client.UpdatePhaseStatus: plan slug and phase identifier are required"},
      {[&] { return client_.AddCheckpoint(ctx_, "s", "1", "", {}); },
       "agentic.Client.AddCheckpoint: plan slug, phase, and note are required"},
      {[&] {
         return client_.AddCheckpoint(ctx_, "s", "1", "n", {{"v", json::Value(INFINITY)}});
       },
       "agentic.Client.AddCheckpoint: failed to marshal request: json: unsupported value: +Inf"},
      {[&] { return client_.UpdateTaskStatus(ctx_, "s", "", 0, "", ""); },
       "agentic.Client.UpdateTaskStatus: plan slug and phase are required"},
      {[&] { return client_.ToggleTask(ctx_, "", "1", 0); },
       "agentic.Client.ToggleTask: plan slug and phase are required"},
      {[&] { return errOf(client_.GetSession(ctx_, "")); },
       "agentic.Client.GetSession: session ID is required"},
      {[&] { return client_.EndSession(ctx_, "", "", ""); },
       "agentic.Client.EndSession: session ID is required"},
      {[&] { return client_.EndSession(ctx_, "s", "", ""); },
       "agentic.Client.EndSession: status is required"},
      {[&] { return errOf(client_.StartSession(ctx_, {})); },
       "agentic.Client.StartSession: agent_type is required"},
      {[&] { return errOf(client_.ContinueSession(ctx_, "", "")); },
       "agentic.Client.ContinueSession: previous session ID is required"},
      {[&] { return errOf(client_.ContinueSession(ctx_, "s", "")); },
       "agentic.Client.ContinueSession: agent_type is required"},
      {[&] { return errOf(client_.ScoreContent(ctx_, {})); },
       "agentic.Client.ScoreContent: text is required"},
      {[&] { return errOf(client_.ScoreImprint(ctx_, {})); },
       "agentic.Client.ScoreImprint: text is required"},
  };
  for (const auto& c : cases) {
    Error err = c.call();
    EXPECT_EQ(err.Text(), c.want);
    const log::Err* e = log::As(err);
    ASSERT_NE(e, nullptr) << c.want;
    EXPECT_EQ(e->op.empty(), false);
  }
  EXPECT_TRUE(stub_->Requests().empty());
}

TEST_F(EndpointsTest, QueriesOnlyCarryTheFiltersThatAreSet) {
  stub_->SetReply(200, R"({"plans":[],"sessions":[]})");
  struct Case {
    std::function<Error()> call;
    std::string target;
  } cases[] = {
      {[&] { return errOf(client_.ListPlans(ctx_, {})); }, "/v1/plans"},
      {[&] {
         return errOf(client_.ListPlans(ctx_, {.Status = "active", .IncludeArchived = true}));
       },
       "/v1/plans?include_archived=1&status=active"},
      {[&] { return errOf(client_.ListSessions(ctx_, {.Limit = -1})); }, "/v1/sessions"},
      {[&] { return errOf(client_.ListSessions(ctx_, {.Status = "open"})); },
       "/v1/sessions?status=open"},
  };
  for (const auto& c : cases) {
    stub_->Clear();
    EXPECT_FALSE(c.call());
    EXPECT_EQ(stub_->Last().target, c.target);
  }

  stub_->SetReply(200, "[]");
  struct TaskCase {
    ListOptions opts;
    std::string target;
  } task_cases[] = {
      {{}, "/api/tasks"},
      {{.Limit = 0}, "/api/tasks"},
      {{.Limit = -3}, "/api/tasks"},
      {{.Priority = "high", .Project = "a b", .ClaimedBy = "me"},
       "/api/tasks?claimed_by=me&priority=high&project=a+b"},
  };
  for (const auto& c : task_cases) {
    ASSERT_TRUE(client_.ListTasks(ctx_, c.opts));
    EXPECT_EQ(stub_->Last().target, c.target);
  }
}

TEST_F(EndpointsTest, ClaimTaskReadsEitherAnswerShape) {
  struct Case {
    std::string body, want_id, want_title;
  } cases[] = {
      {R"({"task":{"id":"t1","title":"inner"},"message":"claimed"})", "t1", "inner"},
      {R"({"id":"t2","title":"bare"})", "t2", "bare"},
      {R"({"message":"already claimed"})", "", ""},
  };
  for (const auto& c : cases) {
    stub_->SetReply(200, c.body);
    auto task = client_.ClaimTask(ctx_, "t");
    ASSERT_TRUE(task) << task.error().Text();
    EXPECT_EQ(task->ID, c.want_id);
    EXPECT_EQ(task->Title, c.want_title);
  }
  // No task member, and not a task either.
  stub_->SetReply(200, R"({"id":5,"message":"odd"})");
  EXPECT_THAT(errOf(client_.ClaimTask(ctx_, "t")).Text(),
              HasSubstr("agentic.Client.ClaimTask: failed to decode response: "));

  // Without an agent identity the claim is a POST without a body.
  Client anonymous = client_;
  anonymous.AgentID.clear();
  stub_->SetReply(200, R"({"id":"t3"})");
  stub_->Clear();
  ASSERT_TRUE(anonymous.ClaimTask(ctx_, "t3"));
  auto r = stub_->Last();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.headers.Has("Content-Type"));
}

TEST_F(EndpointsTest, ResponsesAreDecoded) {
  stub_->SetReply(200,
                  R"({"plans":[{"slug":"p","progress":{"in_progress":2},"phases":[)"
                  R"({"id":1,"tasks":["a",{"name":"b","status":"done"}],"metadata":{"k":[1]}}]}],)"
                  R"("total":1} trailing text)");
  auto plans = client_.ListPlans(ctx_, {});
  ASSERT_TRUE(plans) << plans.error().Text();
  ASSERT_EQ(plans->size(), 1u);
  EXPECT_EQ((*plans)[0].Progress.InProgress, 2);
  ASSERT_EQ((*plans)[0].Phases.size(), 1u);
  const Phase& ph = (*plans)[0].Phases[0];
  ASSERT_EQ(ph.Tasks.size(), 2u);
  EXPECT_EQ(ph.Tasks[0].Status, "pending");
  EXPECT_EQ(ph.Tasks[1].Status, "done");
  EXPECT_EQ(json::Write(ph.Metadata), R"({"k":[1]})");

  stub_->SetReply(200, R"({"id":1,"tasks":[3]})");
  Error err = errOf(client_.GetPhase(ctx_, "p", "1"));
  const log::Err* e = log::As(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->msg, "failed to decode response");

  stub_->SetReply(200, "null");
  auto score = client_.ScoreContent(ctx_, {.Text = "t"});
  ASSERT_TRUE(score) << score.error().Text();
  EXPECT_TRUE(score->empty());

  stub_->SetReply(200, R"({"score":0.85,"labels":["x"]})");
  score = client_.ScoreImprint(ctx_, {.Text = "t"});
  ASSERT_TRUE(score);
  EXPECT_EQ(json::Write((*score)["score"]), "0.85");

  stub_->SetReply(200, R"({"session_id":"s2","continued_from":"s1","context_summary":{"a":1}})");
  auto next = client_.ContinueSession(ctx_, "s1", "coder");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->ContinuedFrom, "s1");
  stub_->SetReply(200, R"({"session_id":"s2","action_count":3,"context_summary":{"a":1}})");
  auto session = client_.GetSession(ctx_, "s2");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->ActionCount, 3);
  EXPECT_EQ(session->ContextSummary.count("a"), 1u);
}

TEST_F(EndpointsTest, EmptyTokenStillSendsBearer) {
  Client c = client_;
  c.Token.clear();
  ASSERT_FALSE(c.EnsureCollection(ctx_));
  // A receiving server drops the trailing space as optional white space, so the
  // exact value is pinned where it is set.
  EXPECT_EQ(stub_->Last().headers.Values("Authorization"), std::vector<std::string>{"Bearer"});
  net::Headers h;
  setHeaders(h, "");
  EXPECT_EQ(h.Get("Authorization"), "Bearer ");
  setHeaders(h, "t", /*authorize=*/false);
  EXPECT_EQ(h.Values("Authorization"), std::vector<std::string>{"Bearer "});
}

TEST_F(EndpointsTest, ScoreHealthIsRefusedWhereAuthenticationIsDemanded) {
  stub_->SetResponder([](const ApiStub::Recorded& r) {
    ApiStub::Reply reply;
    if (!r.headers.Has("Authorization")) {
      reply.status = 401;
      reply.body = R"({"message":"authentication required"})";
    }
    return reply;
  });
  Error err = errOf(client_.ScoreHealth(ctx_));
  EXPECT_EQ(err.Text(), "agentic.Client.ScoreHealth: API error: authentication required");
  ASSERT_NE(err.As<APIError>(), nullptr);
  EXPECT_EQ(err.As<APIError>()->Code, 401);
}

}  // namespace
}  // namespace tamo::agentic
