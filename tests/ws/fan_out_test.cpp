#include "ws/fan_out.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "net/http_server.h"
#include "net/websocket.h"
#include "ws/client.h"

namespace tamo::ws {
namespace {

using namespace std::chrono_literals;

Bytes text(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// Both ends of one loopback WebSocket connection: the accepted one runs on its
// I/O context directly, the dialled one on a strand.
struct Pair {
  net::HttpServer server;
  std::shared_ptr<net::WebSocketConn> accepted, dialled;

  Pair() {
    std::promise<std::shared_ptr<net::WebSocketConn>> up;
    server.Handle("/ws", [&](const net::Request& req, net::Response& resp) {
      auto c = req.UpgradeWebSocket({}, resp);
      if (c) up.set_value(*c);
    });
    EXPECT_TRUE(server.Listen("127.0.0.1:0").Ok());
    auto d = net::DialWebSocket(Context::Background(), "ws://" + server.Addr() + "/ws");
    EXPECT_TRUE(d.has_value()) << d.error().Text();
    if (d) dialled = *d;
    auto f = up.get_future();
    if (f.wait_for(10s) == std::future_status::ready) accepted = f.get();
  }
  ~Pair() {
    if (dialled) (void)dialled->Close();
    if (accepted) (void)accepted->Close();
    server.Close();
  }
};

// Clients with a connection are fed on their connection's I/O thread, never on
// the caller's; a full queue is reported through the callback. In-process
// clients get the message at once, and a full one is returned.
TEST(FanOutTest, ConnectedClientsAreFedOnTheirIoThreadInProcessOnesAtOnce) {
  Pair pair;
  ASSERT_TRUE(pair.accepted && pair.dialled);
  for (const auto& conn : {pair.accepted, pair.dialled}) {
    SCOPED_TRACE(conn == pair.accepted ? "accepted" : "dialled");
    auto c = std::make_shared<Client>(std::weak_ptr<Hub>{}, conn);
    std::mutex mu;
    std::optional<std::thread::id> put_on;
    c->Queue().SetWaker([&] {
      std::lock_guard lk(mu);
      if (!put_on) put_on = std::this_thread::get_id();
    });
    ASSERT_TRUE(c->Queue().ArmWaker());

    std::promise<FanOut::Clients> full;
    std::atomic<bool> reported{false};
    FanOut fan({[&](FanOut::Clients cs) {
                  if (!reported.exchange(true)) full.set_value(std::move(cs));
                },
                [] {}});
    fan.Add(c);
    EXPECT_TRUE(fan.Send(text("first")).empty());
    // One more than the queue holds; the loop's window is respected.
    for (size_t i = 1; i <= kQueueCapacity; ++i) {
      while (!fan.HasRoom()) std::this_thread::sleep_for(1ms);
      EXPECT_TRUE(fan.Send(text("m" + std::to_string(i))).empty());
    }
    auto f = full.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    auto cs = f.get();
    ASSERT_EQ(cs.size(), 1u);
    EXPECT_EQ(cs[0], c);
    {
      std::lock_guard lk(mu);
      ASSERT_TRUE(put_on.has_value());
      EXPECT_NE(*put_on, std::this_thread::get_id());
    }
    auto first = c->Queue().TryReceive();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(**first, "first");
    EXPECT_EQ(c->Queue().Size(), kQueueCapacity - 1);
    fan.Remove(c);
  }

  auto local = std::make_shared<Client>(std::weak_ptr<Hub>{}, nullptr);
  FanOut fan(
      {[](FanOut::Clients) { ADD_FAILURE() << "reported for an in-process client"; }, [] {}});
  fan.Add(local);
  for (size_t i = 0; i < kQueueCapacity; ++i) {
    EXPECT_TRUE(fan.Send(text("x")).empty());
    EXPECT_EQ(local->Queue().Size(), i + 1);
  }
  auto over = fan.Send(text("y"));
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(over[0], local);
}

}  // namespace
}  // namespace tamo::ws
