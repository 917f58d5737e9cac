#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>

#include "base/strings.h"
#include "net/http_server.h"
#include "net/websocket.h"
#include "ws/client.h"
#include "ws/hub.h"
#include "ws/hub_loop.h"
#include "ws/raw_ws.h"

namespace tamo::ws {
namespace {

using namespace std::chrono_literals;
using tamo::testing::RawHandshake;

template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds timeout = 5s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

json::Object parseObject(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return v && v->is_object() ? v->get_object() : json::Object{};
}

// The hub served at "/ws" of a loopback server.
class HubConnTest : public HubLoopTest {
 protected:
  void start(HubConfig cfg = {}) {
    HubLoopTest::start(std::move(cfg));
    server_.Handle("/ws", hub_->Handler());
    ASSERT_TRUE(server_.Listen("127.0.0.1:0").Ok());
    port_ = tamo::testing::PortOf(server_.Addr());
  }
  void TearDown() override {
    stopLoop();
    server_.Close();
  }

  std::shared_ptr<net::WebSocketConn> dial(const net::Headers& h = {}) {
    auto c = net::DialWebSocket(Context::Background(), "ws://" + server_.Addr() + "/ws", h);
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    if (!c) return nullptr;
    (*c)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
    return *c;
  }
  static void send(net::WebSocketConn& c, std::string_view text) {
    ASSERT_TRUE(c.WriteMessage(net::MessageType::kText, text).Ok());
  }
  // Sends a ping message and returns the next frame, which by then holds the
  // reply: everything sent before it has been applied.
  static std::string roundTrip(net::WebSocketConn& c) {
    send(c, R"({"type":"ping"})");
    auto m = c.ReadMessage();
    EXPECT_TRUE(m.has_value()) << m.error().Text();
    return m ? m->data : "";
  }

  net::HttpServer server_;
  int port_ = 0;
};

TEST_F(HubConnTest, ClientMessagesSubscribeUnsubscribeAndPing) {
  start();
  auto c = dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE(waitFor([&] { return hub_->ClientCount() == 1; }));

  send(*c, R"({"type":"subscribe","channel":"by-channel"})");  // no "data": joins nothing
  send(*c, R"({"type":"subscribe","data":5})");
  send(*c, R"({"type":"subscribe","data":"process:1"})");
  send(*c, "not json");
  send(*c, R"({"type":"whatever","data":"x"})");
  send(*c, R"({"type":"subscribe","data":"late","timestamp":"not a time"})");
  std::string pong = roundTrip(*c);
  EXPECT_EQ(pong.find('\n'), std::string::npos);
  auto o = parseObject(pong);
  EXPECT_EQ(o.size(), 2u) << pong;
  EXPECT_EQ(o["type"], "pong");
  EXPECT_TRUE(o["timestamp"].is_string());

  EXPECT_EQ(hub_->ChannelCount(), 1);
  EXPECT_EQ(hub_->ChannelSubscriberCount("process:1"), 1);
  EXPECT_EQ(hub_->ChannelSubscriberCount("by-channel"), 0);

  ASSERT_TRUE(hub_->SendProcessOutput("1", "hi").Ok());
  auto out = c->ReadMessage();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(parseObject(out->data)["data"], "hi");

  std::shared_ptr<Client> client;
  hub_->AllClients()([&](const std::shared_ptr<Client>& x) { return client = x, false; });
  ASSERT_TRUE(client);
  EXPECT_EQ(client->Subscriptions(), std::vector<std::string>{"process:1"});

  // As deep as the JSON reader goes: answered like any other ping.
  send(*c, R"({"type":"ping","data":)" + std::string(9999, '[') + std::string(9999, ']') + "}");
  auto deep = c->ReadMessage();
  ASSERT_TRUE(deep.has_value()) << deep.error().Text();
  EXPECT_EQ(parseObject(deep->data)["type"], "pong");

  send(*c, R"({"type":"unsubscribe","data":"process:1"})");
  roundTrip(*c);
  EXPECT_EQ(hub_->ChannelCount(), 0);

  // Close takes the client out of the hub and ends its connection.
  (void)client->Close();
  EXPECT_EQ(hub_->ClientCount(), 0);
  EXPECT_FALSE(c->ReadMessage().has_value());
}

TEST_F(HubConnTest, MessagesWaitingForTheWriterShareOneFrame) {
  HubConfig cfg;
  cfg.OnConnect = [](const std::shared_ptr<Client>& c) {
    for (const char* text : {"one", "two", "three"}) {
      Message m;
      m.Type = "event";
      m.Data = json::Value(text);
      c->Queue().TrySend(std::make_shared<const std::string>(*Encode(m)));
    }
  };
  start(cfg);
  auto c = dial();
  ASSERT_TRUE(c);
  auto frame = c->ReadMessage();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->type, net::MessageType::kText);
  EXPECT_EQ(std::count(frame->data.begin(), frame->data.end(), '\n'), 2) << frame->data;
  EXPECT_FALSE(frame->data.ends_with('\n'));
  std::vector<std::string> data;
  for (const auto& piece : Split(frame->data, "\n")) {
    data.emplace_back(parseObject(piece)["data"].as_string());
  }
  EXPECT_EQ(data, (std::vector<std::string>{"one", "two", "three"}));
}

// More clients than the fan-out has shards, so that shards serve several; one
// leaves halfway through the burst, and the others still get every message.
TEST_F(HubConnTest, BroadcastsReachEveryConnectedClientInOrder) {
  start();
  std::vector<std::shared_ptr<net::WebSocketConn>> conns;
  for (int i = 0; i < 20; ++i) {
    conns.push_back(dial());
    ASSERT_TRUE(conns.back());
  }
  ASSERT_TRUE(waitFor([&] { return hub_->ClientCount() == 20; }));
  std::shared_ptr<Client> leaving;
  hub_->AllClients()([&](const std::shared_ptr<Client>& c) { return leaving = c, false; });

  const int burst = 200;  // fits in every client's queue
  for (int i = 0; i < burst; ++i) {
    ASSERT_TRUE(hub_->SendEvent("n", json::Value(i)).Ok()) << i;
    if (i == burst / 2) hub_->Unregister(leaving);
  }
  int complete = 0;
  for (auto& c : conns) {
    std::vector<int64_t> got;
    while (got.size() < static_cast<size_t>(burst)) {
      auto frame = c->ReadMessage();
      if (!frame) break;  // the one that left: its connection closes
      for (const auto& piece : Split(frame->data, "\n")) {
        got.push_back(parseObject(piece)["data"].as_object().at("data").as_int64());
      }
    }
    std::vector<int64_t> want(got.size());
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(got, want);
    if (got.size() == static_cast<size_t>(burst)) ++complete;
  }
  EXPECT_EQ(complete, 19);
}

TEST_F(HubConnTest, TextThatIsNotUtf8IsReadLikeAnyOtherMessage) {
  start();
  auto raw = RawHandshake(port_, "/ws", "127.0.0.1:" + std::to_string(port_), std::nullopt);
  ASSERT_EQ(raw.status, 101);
  auto sendRaw = [&](const std::string& bytes) {
    ASSERT_EQ(::send(raw.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  };
  // Not JSON: ignored. Then a subscribe split over two frames, with a ping
  // between them, whose channel name holds a byte that is not UTF-8: applied.
  sendRaw(tamo::testing::MaskedTextFrame("\xff\xfe\xfd"));
  const std::string head = R"({"type":"subscribe","data":"a)";
  const std::string tail = "\xff\"}";
  std::string first = tamo::testing::MaskedTextFrame(head);
  first[0] = '\x01';  // text, more frames follow
  std::string rest = tamo::testing::MaskedTextFrame(tail);
  rest[0] = '\x80';  // the final continuation
  sendRaw(first + std::string{'\x89', '\x80', 0, 0, 0, 0} + rest);
  sendRaw(tamo::testing::MaskedTextFrame(R"({"type":"ping"})"));
  // The pong to the control ping, then the reply to the ping message.
  auto pong = tamo::testing::ReadBytes(raw.fd, 2);
  EXPECT_EQ(pong, std::string("\x8a\x00", 2));
  auto header = tamo::testing::ReadBytes(raw.fd, 2);
  ASSERT_EQ(header.size(), 2u);
  EXPECT_EQ(header[0], '\x81');
  auto reply = tamo::testing::ReadBytes(raw.fd, static_cast<uint8_t>(header[1]));
  EXPECT_EQ(parseObject(reply)["type"], "pong") << reply;
  EXPECT_EQ(hub_->ChannelCount(), 1);
  EXPECT_EQ(hub_->ClientCount(), 1);
  ::close(raw.fd);
}

TEST_F(HubConnTest, ClientThatStopsAnsweringPingsIsCut) {
  HubConfig cfg;
  cfg.HeartbeatInterval = 100ms;
  cfg.PongTimeout = 500ms;
  start(cfg);
  // Pongs are sent by the library only while a read is in progress, so a
  // client that never reads never answers a ping.
  auto silent = dial();
  auto lively = dial();
  ASSERT_TRUE(silent && lively);
  lively->SetReadDeadline({});
  std::thread reader([&] { (void)lively->ReadMessage(); });
  ASSERT_TRUE(waitFor([&] { return hub_->ClientCount() == 2; }));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitFor([&] { return hub_->ClientCount() == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  // The one that answers outlives several pong timeouts.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(hub_->ClientCount(), 1);
  EXPECT_FALSE(silent->ReadMessage().has_value());
  (void)lively->Close();
  reader.join();
}

TEST_F(HubConnTest, MessageOverTheReadLimitClosesTheConnection) {
  start();
  auto c = dial();
  ASSERT_TRUE(c);
  send(*c, std::string(65536, 'x'));  // at the limit: read, ignored
  EXPECT_FALSE(roundTrip(*c).empty());
  // The write itself may already meet the closed connection.
  (void)c->WriteMessage(net::MessageType::kText, std::string(70000, 'x'));
  // The server answers with close 1009 and drops the connection; whether that
  // frame arrives before the reset of the unread rest depends on timing.
  EXPECT_FALSE(c->ReadMessage().has_value());
  EXPECT_TRUE(waitFor([&] { return hub_->ClientCount() == 0; }));
}

TEST_F(HubConnTest, OriginMustNameTheRequestedHost) {
  start();
  const std::string p = std::to_string(port_);
  struct Case {
    std::string host;
    std::optional<std::string> origin;
    bool accepted;
  } cases[] = {
      {"127.0.0.1:" + p, std::nullopt, true},
      {"127.0.0.1:" + p, "http://127.0.0.1:" + p, true},
      {"localhost:" + p, "HTTP://LocalHost:" + p, true},
      {"LOCALHOST:" + p, "https://localhost:" + p + "/page", true},
      {"127.0.0.1:" + p, "http://evil.example:" + p, false},
      {"127.0.0.1:" + p, "http://127.0.0.1:1", false},
      {"127.0.0.1:" + p, "http://127.0.0.1", false},
      {"127.0.0.1:" + p, "", false},
      {"127.0.0.1:" + p, "null", false},
      // A reference without a scheme still names a host and port.
      {"127.0.0.1:" + p, "//127.0.0.1:" + p, true},
      {"127.0.0.1:" + p, "//127.0.0.1:1", false},
      {"127.0.0.1:" + p, "http://user@127.0.0.1:" + p, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " / " + c.origin.value_or("(none)"));
    auto r = RawHandshake(port_, "/ws", c.host, c.origin);
    EXPECT_EQ(r.status == 101, c.accepted) << r.head;
    if (!c.accepted) {
      EXPECT_GE(r.status, 400);
    }
    ::close(r.fd);
  }
  EXPECT_TRUE(waitFor([&] { return hub_->ClientCount() == 0; }));
}

TEST_F(HubConnTest, SlowClientIsDroppedAtBroadcastWhileOthersReceive) {
  std::atomic<int> disconnects{0};
  HubConfig cfg;
  cfg.WriteTimeout = 60s;  // the slow writer stays blocked; only the queue can drop it
  cfg.OnDisconnect = [&](const std::shared_ptr<Client>&) { ++disconnects; };
  start(cfg);
  auto slow = RawHandshake(port_, "/ws", "127.0.0.1:" + std::to_string(port_), std::nullopt, 4096);
  ASSERT_EQ(slow.status, 101);
  auto fast = dial();
  ASSERT_TRUE(fast);
  fast->SetReadDeadline({});
  ASSERT_TRUE(waitFor([&] { return hub_->ClientCount() == 2; }));

  std::atomic<int> received{0};
  std::thread reader([&] {
    while (auto m = fast->ReadMessage()) {
      received += static_cast<int>(std::count(m->data.begin(), m->data.end(), '\n')) + 1;
    }
  });
  const json::Value big(std::string(64 << 10, 'a'));
  int sent = 0;
  while (hub_->ClientCount() == 2 && sent < 5000) {
    ASSERT_TRUE(hub_->SendEvent("tick", big).Ok());
    ++sent;
    ASSERT_TRUE(waitFor([&] { return received.load() == sent; })) << sent;
  }
  EXPECT_EQ(hub_->ClientCount(), 1);
  EXPECT_GT(sent, static_cast<int>(kQueueCapacity));
  ASSERT_TRUE(hub_->SendError("still here").Ok());
  EXPECT_TRUE(waitFor([&] { return received.load() == sent + 1; }));
  EXPECT_TRUE(waitFor([&] { return disconnects.load() == 1; }));

  ::close(slow.fd);
  (void)fast->Close();
  reader.join();
}

TEST_F(HubConnTest, PongReplyWaitingForAQueueNobodyDrainsIsReleased) {
  HubConfig cfg;
  cfg.WriteTimeout = 3s;
  start(cfg);
  auto raw = RawHandshake(port_, "/ws", "127.0.0.1:" + std::to_string(port_), std::nullopt, 4096);
  ASSERT_EQ(raw.status, 101);
  const std::string sub = tamo::testing::MaskedTextFrame(R"({"type":"subscribe","data":"ch"})");
  ASSERT_EQ(::send(raw.fd, sub.data(), sub.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sub.size()));
  ASSERT_TRUE(waitFor([&] { return hub_->ChannelSubscriberCount("ch") == 1; }));
  std::shared_ptr<Client> client;
  hub_->AllClients()([&](const std::shared_ptr<Client>& c) { return client = c, false; });
  ASSERT_TRUE(client);

  // The client reads nothing. The writer takes a frame too large for the
  // socket buffers and blocks on it; meanwhile the queue fills up.
  Message m;
  m.Type = "event";
  m.Data = json::Value(std::string(16 << 20, 'a'));
  ASSERT_TRUE(client->Queue().TrySend(std::make_shared<const std::string>(*Encode(m))));
  ASSERT_TRUE(waitFor([&] { return client->Queue().Size() == 0; }));
  auto small = std::make_shared<const std::string>(R"({"type":"event"})");
  while (client->Queue().TrySend(small)) {
  }
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(client->Queue().Size(), kQueueCapacity);
  // Its reader now waits for room for the reply to this ping. When the
  // writer gives up on the blocked write, the reader must not wait for ever.
  const std::string ping = tamo::testing::MaskedTextFrame(R"({"type":"ping"})");
  ASSERT_EQ(::send(raw.fd, ping.data(), ping.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(ping.size()));
  EXPECT_TRUE(waitFor([&] { return hub_->ClientCount() == 0; }, 10s));
  ::close(raw.fd);
}

class Refuser : public Authenticator {
 public:
  AuthResult Authenticate(const net::Request& r) override {
    AuthResult res;
    res.Valid = r.headers.Get("X-Token") == "good";
    res.UserID = "u1";
    res.Claims["role"] = "admin";
    if (!res.Valid) res.Error = NewError("bad token");
    return res;
  }
};

TEST_F(HubConnTest, Authentication) {
  std::atomic<int> failures{0};
  HubConfig cfg;
  cfg.Authenticator = std::make_shared<Refuser>();
  cfg.OnAuthFailure = [&](const net::Request&, const AuthResult& r) {
    EXPECT_EQ(r.Error.Text(), "bad token");
    ++failures;
  };
  start(cfg);
  auto r = RawHandshake(port_, "/ws", "127.0.0.1:" + std::to_string(port_), std::nullopt);
  EXPECT_EQ(r.status, 401);
  EXPECT_NE(r.head.find("text/plain; charset=utf-8"), std::string::npos) << r.head;
  EXPECT_EQ(tamo::testing::ReadBytes(r.fd, 13), "Unauthorised\n");
  ::close(r.fd);
  EXPECT_EQ(failures.load(), 1);
  EXPECT_EQ(hub_->ClientCount(), 0);

  net::Headers h;
  h.Set("X-Token", "good");
  auto c = dial(h);
  ASSERT_TRUE(c);
  ASSERT_TRUE(waitFor([&] { return hub_->ClientCount() == 1; }));
  hub_->AllClients()([&](const std::shared_ptr<Client>& x) {
    EXPECT_EQ(x->UserID(), "u1");
    EXPECT_TRUE(x->Claims() && x->Claims()->at("role") == "admin");
    return true;
  });
}

TEST_F(HubConnTest, EndingTheHubContextClosesEveryClient) {
  start();
  auto a = dial(), b = dial();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(waitFor([&] { return hub_->ClientCount() == 2; }));
  stopLoop();
  EXPECT_EQ(hub_->ClientCount(), 0);
  for (auto& c : {a, b}) {
    auto r = c->ReadMessage();
    ASSERT_FALSE(r.has_value());
    // A close frame without a status code.
    EXPECT_EQ(net::CloseCodeOf(r.error()), 1005) << r.error().Text();
  }
  // A connection after the stop is answered with its close at once.
  auto late = dial();
  ASSERT_TRUE(late);
  auto r = late->ReadMessage();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(net::CloseCodeOf(r.error()), 1005) << r.error().Text();
  EXPECT_EQ(hub_->ClientCount(), 0);
}

}  // namespace
}  // namespace tamo::ws
