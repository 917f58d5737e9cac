#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "agent/jobrunner/forge_fixture.h"
#include "agent/jobrunner/log_capture.h"
#include "agent/jobrunner/webhook/debouncer.h"
#include "agent/jobrunner/webhook/events.h"
#include "agent/jobrunner/webhook/receiver.h"
#include "agent/jobrunner/webhook/registrar.h"
#include "crypto/hmac.h"
#include "log/log.h"
#include "net/http_client.h"

namespace tamo::jobrunner::webhook {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSecret = "hook-secret-7d1";
const std::string kPayload = R"({"action":"edited","repository":{"full_name":"fendrel/tamo"}})";

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 5s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

class ReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = Receiver::Start({"127.0.0.1:0", kSecret},
                             [this](const std::string& repo, const std::string& event) {
                               std::lock_guard lock(mu_);
                               seen_.push_back(repo + " " + event);
                               return repo == "fendrel/tamo";
                             });
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    receiver_ = std::move(*r);
  }
  net::ClientResponse post(const std::string& body, const std::string& event,
                           const std::string& signature,
                           const std::string& sig_header = "X-Forgejo-Signature") {
    net::ClientRequest req;
    req.method = "POST";
    req.url = "http://" + receiver_->Addr() + "/webhook";
    req.body = body;
    req.headers.Set("Content-Type", "application/json");
    if (!event.empty()) req.headers.Set("X-Forgejo-Event", event);
    if (!signature.empty()) req.headers.Set(sig_header, signature);
    auto resp = client_.Do(Context::Background(), req);
    EXPECT_TRUE(resp.has_value()) << resp.error().Text();
    return resp ? *resp : net::ClientResponse{};
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  testing::LogCapture logged_;
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::unique_ptr<Receiver> receiver_;
  net::HttpClient client_;
};

TEST_F(ReceiverTest, SignedSignalEventsArePassedOn) {
  const std::string sig = crypto::HmacSha256Hex(kSecret, kPayload);
  EXPECT_EQ(post(kPayload, "pull_request", sig).status, 202);
  // The Gitea header name is read too, and hex case does not matter.
  std::string upper = sig;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(post(kPayload, "status", upper, "X-Gitea-Signature").status, 202);
  // A repository the daemon does not poll is acknowledged and left alone.
  const std::string other = R"({"repository":{"full_name":"someone/else"}})";
  EXPECT_EQ(post(other, "issues", crypto::HmacSha256Hex(kSecret, other)).status, 204);
  EXPECT_EQ(seen(), (std::vector<std::string>{"fendrel/tamo pull_request", "fendrel/tamo status",
                                              "someone/else issues"}));
}

TEST_F(ReceiverTest, RefusedDeliveriesChangeNothing) {
  const std::string sig = crypto::HmacSha256Hex(kSecret, kPayload);
  struct Case {
    const char* name;
    std::string body;
    std::string event;
    std::string signature;
    int status;
  };
  const std::string big =
      R"({"repository":{"full_name":"fendrel/tamo"},"pad":")" + std::string(1 << 20, 'x') + "\"}";
  const Case cases[] = {
      {"no signature", kPayload, "pull_request", "", 403},
      {"wrong signature", kPayload, "pull_request", crypto::HmacSha256Hex("guess", kPayload), 403},
      {"signature of another body", kPayload + " ", "pull_request", sig, 403},
      {"oversized", big, "pull_request", crypto::HmacSha256Hex(kSecret, big), 413},
      {"unknown event", kPayload, "wiki", sig, 204},
      {"no event", kPayload, "", sig, 204},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(post(c.body, c.event, c.signature).status, c.status);
  }
  EXPECT_TRUE(seen().empty());
  std::string out;
  for (const std::string& l : logged_.Lines()) out += l + "\n";
  EXPECT_NE(out.find("[SEC] webhook delivery refused"), std::string::npos) << out;
  EXPECT_NE(out.find("missing signature"), std::string::npos);
  EXPECT_NE(out.find("signature mismatch"), std::string::npos);
  // The body of a refused delivery is never logged.
  EXPECT_EQ(out.find("full_name"), std::string::npos) << out;
}

TEST_F(ReceiverTest, OnlyPostOnWebhook) {
  net::ClientRequest req;
  req.url = "http://" + receiver_->Addr() + "/webhook";
  auto get = client_.Do(Context::Background(), req);
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->status, 405);
  req.url = "http://" + receiver_->Addr() + "/hook";
  req.method = "POST";
  auto other = client_.Do(Context::Background(), req);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->status, 404);
}

TEST(Receiver, RequiresASecret) {
  auto r = Receiver::Start({"127.0.0.1:0", ""}, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "webhook.secret is required when webhook.listen is set");
}

TEST(Events, SignalEvents) {
  for (const char* e :
       {"pull_request", "pull_request_sync", "pull_request_review_approved",
        "pull_request_approved", "issues", "issue_comment", "issue_label", "status", "push"}) {
    EXPECT_TRUE(IsSignalEvent(e)) << e;
  }
  for (const char* e : {"", "wiki", "release", "repository", "create", "delete", "fork", "Push"}) {
    EXPECT_FALSE(IsSignalEvent(e)) << e;
  }
}

TEST(Debouncer, ABurstMakesOneRunAndAChangeDuringARunAnother) {
  std::mutex mu;
  std::vector<std::string> runs;
  std::atomic<bool> hold{false};
  std::atomic<int> started{0};
  Debouncer d(100ms, [&](const std::string& key) {
    started++;
    while (hold) std::this_thread::sleep_for(1ms);
    std::lock_guard lock(mu);
    runs.push_back(key);
  });
  for (int i = 0; i < 10; ++i) d.Notify("a/x");
  d.Notify("b/y");
  auto count = [&] {
    std::lock_guard lock(mu);
    return runs.size();
  };
  ASSERT_TRUE(eventually([&] { return count() == 2; }));
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(count(), 2u);

  // A notification while the key's run is in progress gets one more run.
  hold = true;
  d.Notify("a/x");
  ASSERT_TRUE(eventually([&] { return started.load() == 3; }));
  d.Notify("a/x");
  d.Notify("a/x");
  hold = false;
  ASSERT_TRUE(eventually([&] { return count() == 4; }));
  std::this_thread::sleep_for(250ms);
  std::lock_guard lock(mu);
  EXPECT_EQ(runs, (std::vector<std::string>{"a/x", "b/y", "a/x", "a/x"}));
}

class RegistrarTest : public testing::ForgeFixture {};

TEST_F(RegistrarTest, OneHookPerURLWhateverWasThere) {
  HookSpec want{"http://127.0.0.1:9879/webhook", kSecret, HookEvents()};
  ASSERT_FALSE(EnsureHook(*forge_, "fendrel", "tamo", want));
  ASSERT_FALSE(EnsureHook(*forge_, "fendrel", "tamo", want));
  auto repo = sim_->GetRepo("fendrel", "tamo");
  ASSERT_EQ(repo->hooks.size(), 1u);
  const auto& h = repo->hooks[0];
  EXPECT_EQ(h.type, "forgejo");
  EXPECT_TRUE(h.active);
  EXPECT_EQ(h.config.at("content_type"), "json");
  EXPECT_EQ(h.config.at("secret"), kSecret);
  EXPECT_EQ(h.events, HookEvents());

  // Duplicates of our URL go, a rotated secret is applied, other hooks stay.
  for (const char* url : {"http://127.0.0.1:9879/webhook", "http://ci.example/hook"}) {
    forge::CreateHookOption opt;
    opt.type = "forgejo";
    opt.config = {{"url", url}, {"content_type", "json"}};
    ASSERT_TRUE(forge_->CreateRepoWebhook("fendrel", "tamo", opt).has_value());
  }
  want.secret = "rotated";
  ASSERT_FALSE(EnsureHook(*forge_, "fendrel", "tamo", want));
  repo = sim_->GetRepo("fendrel", "tamo");
  ASSERT_EQ(repo->hooks.size(), 2u);
  EXPECT_EQ(repo->hooks[0].config.at("secret"), "rotated");
  EXPECT_EQ(repo->hooks[1].config.at("url"), "http://ci.example/hook");
}

TEST_F(RegistrarTest, ForgeErrorsAreReturned) {
  sim_->AddFault({"GET", "/api/v1/repos/fendrel/tamo/hooks", "", 403, "", "", -1});
  Error e = EnsureHook(*forge_, "fendrel", "tamo", {"http://h/webhook", kSecret, HookEvents()});
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("failed to list hooks"), std::string::npos) << e.Text();
  EXPECT_TRUE(sim_->GetRepo("fendrel", "tamo")->hooks.empty());
}

// The simulator delivers a change to the hooks it holds, signed as Forgejo signs.
TEST_F(RegistrarTest, SimulatorDeliversSignedEvents) {
  std::mutex mu;
  std::vector<std::string> seen;
  auto r = Receiver::Start({"127.0.0.1:0", kSecret},
                           [&](const std::string& repo, const std::string& event) {
                             std::lock_guard lock(mu);
                             seen.push_back(repo + " " + event);
                             return true;
                           });
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(EnsureHook(*forge_, "fendrel", "tamo",
                          {"http://" + (*r)->Addr() + "/webhook", kSecret, HookEvents()}));
  forgesim::Status st;
  st.sha = "abc";
  st.status = "success";
  sim_->AddStatus("fendrel", "tamo", st);
  sim_->WaitDeliveries();
  auto sent = sim_->Deliveries();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].event, "status");
  EXPECT_EQ(sent[0].status, 202);
  std::lock_guard lock(mu);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0], "fendrel/tamo status");
}

}  // namespace
}  // namespace tamo::jobrunner::webhook
