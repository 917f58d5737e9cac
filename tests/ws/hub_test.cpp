#include "ws/hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/eventually.h"
#include "ws/client.h"
#include "ws/hub_loop.h"

namespace tamo::ws {
namespace {

using tamo::testing::Eventually;

using namespace std::chrono_literals;

json::Object parse(const Bytes& b) {
  auto v = json::Parse(*b);
  EXPECT_TRUE(v.has_value()) << *b;
  return v && v->is_object() ? v->get_object() : json::Object{};
}

Message typed(std::string type) {
  Message m;
  m.Type = std::move(type);
  return m;
}

// Its clients are fed and drained in-process.
class HubTest : public HubLoopTest {
 protected:
  std::shared_ptr<Client> join() {
    auto c = std::make_shared<Client>(hub_, nullptr);
    EXPECT_TRUE(hub_->Register(c).Ok());
    return c;
  }
};

TEST_F(HubTest, ProcessOutputAndStatusReachChannelSubscribers) {
  start();
  auto a = join(), b = join(), other = join();
  hub_->Subscribe(a, "process:7");
  hub_->Subscribe(b, "process:7");
  hub_->Subscribe(b, "process:7");  // twice is harmless
  hub_->Subscribe(other, "process:8");
  EXPECT_EQ(hub_->ChannelSubscriberCount("process:7"), 2);

  ASSERT_TRUE(hub_->SendProcessOutput("7", "hello").Ok());
  ASSERT_TRUE(hub_->SendProcessStatus("7", "exited", 0).Ok());
  for (auto& c : {a, b}) {
    ASSERT_EQ(c->Queue().Size(), 2u);
    auto out = *c->Queue().TryReceive();
    auto status = *c->Queue().TryReceive();
    EXPECT_TRUE(out->starts_with(
        R"({"type":"process_output","channel":"process:7","processId":"7","data":"hello","timestamp":")"))
        << *out;
    auto o = parse(status);
    EXPECT_EQ(o.at("type"), "process_status");
    EXPECT_EQ(o.at("processId"), "7");
    EXPECT_EQ(json::Write(o.at("data")), R"({"exitCode":0,"status":"exited"})");
    EXPECT_TRUE(o.contains("timestamp"));
  }
  EXPECT_EQ(other->Queue().Size(), 0u);

  // A channel nobody joined: no error, nothing queued, no channel created.
  const int channels = hub_->ChannelCount();
  EXPECT_TRUE(hub_->SendToChannel("nobody", typed("event")).Ok());
  EXPECT_EQ(hub_->ChannelCount(), channels);
  EXPECT_EQ(a->Queue().Size() + b->Queue().Size() + other->Queue().Size(), 0u);
}

TEST_F(HubTest, UnsubscribingTheLastSubscriberDeletesTheChannel) {
  start();
  auto a = join(), b = join();
  hub_->Subscribe(a, "x");
  hub_->Subscribe(b, "x");
  hub_->Subscribe(a, "y");
  EXPECT_EQ(hub_->ChannelCount(), 2);
  hub_->Unsubscribe(a, "x");
  EXPECT_EQ(hub_->ChannelSubscriberCount("x"), 1);
  hub_->Unsubscribe(b, "x");
  EXPECT_EQ(hub_->ChannelSubscriberCount("x"), 0);
  EXPECT_EQ(hub_->ChannelCount(), 1);
  EXPECT_EQ(a->Subscriptions(), std::vector<std::string>{"y"});

  // Leaving removes the client from every channel but keeps its own list.
  hub_->Unregister(a);
  EXPECT_EQ(hub_->ChannelCount(), 0);
  EXPECT_EQ(hub_->ClientCount(), 1);
  EXPECT_EQ(a->Subscriptions(), std::vector<std::string>{"y"});
  EXPECT_TRUE(a->Queue().Closed());
}

TEST_F(HubTest, BroadcastReachesEveryClientAndDropsOneThatIsFull) {
  std::atomic<int> disconnects{0};
  std::shared_ptr<Client> gone;
  std::mutex mu;
  HubConfig cfg;
  cfg.OnDisconnect = [&](const std::shared_ptr<Client>& c) {
    std::lock_guard lk(mu);
    gone = c;
    ++disconnects;
  };
  start(cfg);
  auto slow = join(), fast = join();
  hub_->Subscribe(slow, "ch");
  for (size_t i = 0; i < kQueueCapacity; ++i) {
    ASSERT_TRUE(slow->Queue().TrySend(std::make_shared<const std::string>("old")));
  }
  // A full queue during a channel send only skips the client.
  ASSERT_TRUE(hub_->SendToChannel("ch", typed("event")).Ok());
  EXPECT_EQ(hub_->ClientCount(), 2);

  ASSERT_TRUE(hub_->SendError("").Ok());
  ASSERT_TRUE(hub_->Broadcast(typed("event")).Ok());
  auto first = fast->Queue().ReceiveFor(5s);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->get()->starts_with(R"({"type":"error","data":"","timestamp":")")) << **first;
  ASSERT_TRUE(fast->Queue().ReceiveFor(5s));

  EXPECT_TRUE(Eventually([&] { return hub_->ClientCount() == 1; }, 5s));
  EXPECT_EQ(hub_->ClientCount(), 1);
  EXPECT_EQ(hub_->ChannelCount(), 0);
  EXPECT_TRUE(slow->Queue().Closed());
  // Its own leave request later finds it gone.
  hub_->Unregister(slow);
  EXPECT_TRUE(Eventually([&] { return disconnects != 0; }, 5s));
  std::lock_guard lk(mu);
  EXPECT_EQ(disconnects.load(), 1);
  EXPECT_EQ(gone, slow);
}

TEST_F(HubTest, EventDataKeysAreSorted) {
  start();
  auto c = join();
  ASSERT_TRUE(hub_->SendEvent("saved", json::Value(json::Array{1, "two"})).Ok());
  auto m = c->Queue().ReceiveFor(5s);
  ASSERT_TRUE(m);
  EXPECT_EQ(json::Write(parse(*m).at("data")), R"({"data":[1,"two"],"event":"saved"})");
}

TEST_F(HubTest, EncodingFailureIsWrappedAndNothingIsQueued) {
  start();
  auto c = join();
  hub_->Subscribe(c, "ch");
  Message m = typed("event");
  m.Data = json::Value(std::numeric_limits<double>::infinity());
  for (const Error& err : {hub_->Broadcast(m), hub_->SendToChannel("ch", m)}) {
    EXPECT_EQ(err.Text(), "failed to marshal message: json: unsupported value: +Inf");
    EXPECT_TRUE(err.Unwrap());
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(c->Queue().Size(), 0u);
}

TEST(Hub, BroadcastQueueFullWithoutALoop) {
  auto hub = NewHub();
  for (size_t i = 0; i < kQueueCapacity; ++i) ASSERT_TRUE(hub->Broadcast(typed("e")).Ok());
  EXPECT_EQ(hub->Broadcast(typed("e")).Text(), "broadcast channel full");
  EXPECT_EQ(hub->SendError("x").Text(), "broadcast channel full");
}

TEST_F(HubTest, StatsAndListings) {
  start();
  auto a = join(), b = join(), c = join();
  hub_->Subscribe(a, "one");
  hub_->Subscribe(b, "two");
  EXPECT_EQ(json::Write(ToJSON(hub_->Stats())), R"({"clients":3,"channels":2})");

  auto clients = hub_->AllClients();
  hub_->Unregister(c);  // the sequence is a snapshot of the call
  int seen = 0;
  clients([&](const std::shared_ptr<Client>&) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);
  seen = 0;
  clients([&](const std::shared_ptr<Client>&) { return ++seen, true; });
  EXPECT_EQ(seen, 3);
  std::vector<std::string> names;
  hub_->AllChannels()([&](const std::string& n) { return names.push_back(n), true; });
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"one", "two"}));
}

TEST_F(HubTest, EndingTheContextClosesEveryClient) {
  std::atomic<int> connects{0};
  HubConfig cfg;
  cfg.OnConnect = [&](const std::shared_ptr<Client>&) { ++connects; };
  start(cfg);
  auto a = join(), b = join();
  hub_->Subscribe(a, "ch");
  ASSERT_TRUE(a->Queue().TrySend(std::make_shared<const std::string>("queued")));
  stopLoop();
  EXPECT_EQ(connects.load(), 2);
  EXPECT_EQ(hub_->ClientCount(), 0);
  EXPECT_EQ(hub_->ChannelCount(), 1);  // channels are left as they were
  // A closed queue still hands out what it held, then ends.
  EXPECT_EQ(**a->Queue().Receive(), "queued");
  EXPECT_FALSE(a->Queue().Receive());
  EXPECT_FALSE(b->Queue().Receive());
  // Channel sends to closed queues are dropped silently.
  EXPECT_TRUE(hub_->SendToChannel("ch", typed("event")).Ok());

  // Late joins and leaves do not wait for a loop that is gone.
  auto late = std::make_shared<Client>(hub_, nullptr);
  EXPECT_EQ(hub_->Register(late).Text(), "ws: hub is not running");
  hub_->Unregister(a);
  EXPECT_EQ(hub_->ClientCount(), 0);
}

TEST_F(HubTest, JoinBeforeTheLoopStartsWaitsForIt) {
  hub_ = NewHub();
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel_ = cancel;
  auto c = std::make_shared<Client>(hub_, nullptr);
  Error err;
  std::thread joiner([&] { err = hub_->Register(c); });
  // The join waits for a loop; the loop then takes it.
  std::this_thread::sleep_for(50ms);
  loop_ = std::thread([hub = hub_, ctx] { hub->Run(ctx); });
  joiner.join();
  EXPECT_TRUE(err.Ok());
  EXPECT_EQ(hub_->ClientCount(), 1);
}

}  // namespace
}  // namespace tamo::ws
