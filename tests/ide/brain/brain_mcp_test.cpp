#include "ide/brain/brain_mcp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "support/api_stub/api_stub.h"

namespace tamo::ide {
namespace {

using testing::ApiStub;
using ::testing::HasSubstr;

json::Object params(std::string_view text) { return json::Parse(text)->as_object(); }

class BrainToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto stub = ApiStub::Start();
    ASSERT_TRUE(stub) << stub.error().Text();
    stub_ = std::move(*stub);
    auto client = std::make_shared<agentic::Client>();
    client->BaseURL = stub_->URL();
    client->Token = "tok";
    client->HTTPClient = std::make_shared<const net::HttpClient>(
        net::ClientOptions{.timeout = std::chrono::seconds(10)});
    svc_.emplace(client);
  }

  std::string run(std::string_view name, std::string_view p) {
    return json::Write(executeBrainTool(*svc_, Context::Background(), name, params(p)));
  }

  std::unique_ptr<ApiStub> stub_;
  std::optional<BrainService> svc_;
};

TEST_F(BrainToolsTest, RememberReadsLooseParameters) {
  stub_->SetReply(200, R"({"id":"m1","type":"fact","project":"p","created_at":"now","extra":1})");
  struct Case {
    std::string params, body;
  } cases[] = {
      {R"({"content":"c","project":"p","tags":["a",1,"b",true,null]})",
       R"({"content":"c","type":"fact","project":"p","tags":["a","b"]})"},
      {R"({"content":"c","type":"decision","agent_id":"ag","tags":"a"})",
       R"({"content":"c","type":"decision","agent_id":"ag"})"},
      {R"({"content":"c","type":7})", R"({"content":"c","type":"fact"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run("brain_remember", c.params),
              R"({"created_at":"now","id":"m1","project":"p","type":"fact"})");
    EXPECT_EQ(stub_->Last().body, c.body) << c.params;
    EXPECT_EQ(stub_->Last().target, "/v1/brain/remember");
  }
}

TEST_F(BrainToolsTest, RecallTopKIsTruncatedAndDefaultsToFive) {
  stub_->SetReply(200, "{}");
  struct Case {
    std::string top_k;  // the parameter's JSON text; empty: absent
    std::string sent;   // the body's top_k member
  } cases[] = {
      {"3.9", R"("top_k":3)"}, {"-2.7", R"("top_k":-2)"},  {"0", R"("top_k":5)"},
      {"", R"("top_k":5)"},    {R"("7")", R"("top_k":5)"}, {"4", R"("top_k":4)"},
  };
  for (const auto& c : cases) {
    std::string p =
        c.top_k.empty() ? R"({"query":"q"})" : R"({"query":"q","top_k":)" + c.top_k + "}";
    EXPECT_EQ(run("brain_recall", p), R"({"memories":null,"scores":null})");
    EXPECT_EQ(stub_->Last().body, R"({"query":"q",)" + c.sent + "}") << p;
  }
  run("brain_recall", R"({"query":"q","type":"note","project":"p","agent_id":"a","top_k":1})");
  EXPECT_EQ(stub_->Last().body,
            R"({"query":"q","top_k":1,"project":"p","type":"note","agent_id":"a"})");
}

TEST_F(BrainToolsTest, RecallResultCarriesMemoriesAndScores) {
  stub_->SetReply(200,
                  R"({"memories":[{"id":"m1","type":"fact","content":"x <y>","confidence":0.85,)"
                  R"("tags":["t"],"created_at":"c","ignored":true},{"id":"m2","Type":"note"}],)"
                  R"("scores":{"m2":0.5,"m1":0.9}})");
  EXPECT_EQ(run("brain_recall", R"({"query":"q"})"),
            R"({"memories":[{"id":"m1","type":"fact","content":"x \u003cy\u003e","tags":["t"],)"
            R"("confidence":0.85,"created_at":"c"},{"id":"m2","type":"note","content":""}],)"
            R"("scores":{"m1":0.9,"m2":0.5}})");

  // What the service left out or sent as null is null; empty ones it sent stay empty.
  struct Case {
    const char* reply;
    const char* want;
  } cases[] = {
      {"{}", R"({"memories":null,"scores":null})"},
      {R"({"memories":null,"scores":null})", R"({"memories":null,"scores":null})"},
      {R"({"memories":[],"scores":{}})", R"({"memories":[],"scores":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    stub_->SetReply(200, c.reply);
    EXPECT_EQ(run("brain_recall", R"({"query":"q"})"), c.want);
  }
}

TEST_F(BrainToolsTest, ForgetAndEnsureCollection) {
  stub_->SetReply(204, "", "");
  EXPECT_EQ(run("brain_forget", R"({"id":"a/b c"})"), R"({"success":true})");
  EXPECT_EQ(stub_->Last().method, "DELETE");
  EXPECT_EQ(stub_->Last().target, "/v1/brain/forget/a%2Fb%20c");
  EXPECT_EQ(run("brain_ensure_collection", "{}"), R"({"success":true})");
  EXPECT_EQ(stub_->Last().target, "/v1/brain/collections");
}

TEST_F(BrainToolsTest, FailuresComeBackAsErrorText) {
  struct Case {
    std::string name, params, want;
  } cases[] = {
      {"brain_forget", "{}", R"({"error":"agentic.Client.Forget: memory ID is required"})"},
      {"brain_remember", R"({"content":5})",
       R"({"error":"agentic.Client.Remember: content is required"})"},
      {"brain_recall", R"({"query":["q"]})",
       R"({"error":"agentic.Client.Recall: query is required"})"},
      {"brain_", "{}", R"({"error":"unknown brain tool","tool":"brain_"})"},
      {"brain_Recall", "{}", R"({"error":"unknown brain tool","tool":"brain_Recall"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.name, c.params), c.want);
  EXPECT_TRUE(stub_->Requests().empty());

  stub_->SetReply(500, R"({"message":"qdrant down","details":"timeout"})");
  EXPECT_EQ(run("brain_ensure_collection", "{}"),
            R"({"error":"agentic.Client.EnsureCollection: API error: qdrant down: timeout"})");
  stub_->SetReply(502, "<html>x</html>", "text/html");
  EXPECT_EQ(
      run("brain_recall", R"({"query":"q"})"),
      R"({"error":"agentic.Client.Recall: API error: HTTP 502: Bad Gateway: \u003chtml\u003ex\u003c/html\u003e"})");

  EXPECT_EQ(json::Write(executeBrainTool(nullptr, Context::Background(), "brain_recall", {})),
            R"({"error":"brain service not configured"})");
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(NewBrainService, ReadsTheEnvironment) {
  struct Case {
    const char* url;
    const char* token;
    std::string want_url, want_token;
  } cases[] = {
      {nullptr, nullptr, "http://localhost:8000", ""},
      {"", "t0k", "http://localhost:8000", "t0k"},
      {"https://api.example/base/", "", "https://api.example/base", ""},
      {"http://h:1//", nullptr, "http://h:1/", ""},
  };
  for (const auto& c : cases) {
    ScopedEnv url("TAMO_API_URL", c.url);
    ScopedEnv token("TAMO_API_TOKEN", c.token);
    BrainService svc = NewBrainService();
    EXPECT_EQ(svc.client().BaseURL, c.want_url);
    EXPECT_EQ(svc.client().Token, c.want_token);
    EXPECT_EQ(svc.client().AgentID, "");
    EXPECT_NE(svc.client().HTTPClient, nullptr);
  }
}

}  // namespace
}  // namespace tamo::ide
