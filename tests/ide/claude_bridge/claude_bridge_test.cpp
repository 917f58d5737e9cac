#include "ide/claude_bridge/claude_bridge.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <regex>
#include <thread>

#include "base/bounded_queue.h"
#include "base/plain_log.h"
#include "support/eventually.h"
#include "ws/raw_ws.h"

namespace tamo::ide {
namespace {

using tamo::testing::Eventually;

using namespace std::chrono_literals;
using tamo::testing::PortOf;
using tamo::testing::RawHandshake;

// An MCP server stand-in: accepts WebSocket connections at "/ws", records what
// arrives and sends what the test asks for.
class FakeMCP {
 public:
  FakeMCP() {
    server_.Handle("/ws", [this](const net::Request& req, net::Response& resp) {
      auto conn = req.UpgradeWebSocket({}, resp);
      if (!conn) return;
      {
        std::lock_guard lk(mu_);
        conns_.push_back(*conn);
      }
      while (auto m = (*conn)->ReadMessage()) received_.TrySend(std::move(*m));
    });
    EXPECT_TRUE(server_.Listen("127.0.0.1:0").Ok());
    url_ = "ws://" + server_.Addr() + "/ws";
  }
  ~FakeMCP() { Stop(); }

  const std::string& URL() const { return url_; }
  void Send(net::MessageType type, std::string_view data) {
    ASSERT_TRUE(WaitConnected());
    std::lock_guard lk(mu_);
    ASSERT_FALSE(conns_.empty());
    ASSERT_TRUE(conns_.back()->WriteMessage(type, data).Ok());
  }
  std::optional<net::WsMessage> Next() { return received_.ReceiveFor(5s); }
  // Waits until the server side of a connection is registered: the bridge can
  // log "connected" before this server's handler has run.
  bool WaitConnected() {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lk(mu_);
        if (!conns_.empty()) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Goes away entirely: connections and listener.
  void Stop() {
    {
      std::lock_guard lk(mu_);
      for (auto& c : conns_) (void)c->Close();
    }
    server_.Close();
  }

 private:
  net::HttpServer server_;
  std::string url_;
  std::mutex mu_;
  std::vector<std::shared_ptr<net::WebSocketConn>> conns_;
  BoundedQueue<net::WsMessage> received_{1024};
};

class ClaudeBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetPlainLogSink([this](std::string_view line) {
      std::lock_guard lk(log_mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    if (bridge_) bridge_->Stop();
    server_.Close();
    SetPlainLogSink({});
  }
  void serve(const std::string& mcp_url) {
    bridge_ = NewClaudeBridge(mcp_url);
    server_.Handle("/bridge", [b = bridge_](const net::Request& req, net::Response& resp) {
      b->HandleWebSocket(req, resp);
    });
    ASSERT_TRUE(server_.Listen("127.0.0.1:0").Ok());
    port_ = PortOf(server_.Addr());
  }
  // A browser client, with the greeting already read.
  std::shared_ptr<net::WebSocketConn> browser(std::string* greeting = nullptr) {
    auto c = net::DialWebSocket(Context::Background(), "ws://" + server_.Addr() + "/bridge");
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    if (!c) return nullptr;
    (*c)->SetReadDeadline(std::chrono::steady_clock::now() + 20s);
    auto g = (*c)->ReadMessage();
    EXPECT_TRUE(g.has_value());
    if (greeting && g) *greeting = g->data;
    return *c;
  }
  // Lines containing `text`, without their date prefix.
  std::vector<std::string> logged(std::string_view text) {
    std::lock_guard lk(log_mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) out.push_back(l.substr(20));
    }
    return out;
  }
  bool waitLogged(std::string_view text, size_t count = 1, std::chrono::seconds timeout = 10s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (logged(text).size() < count) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::shared_ptr<ClaudeBridge> bridge_;
  net::HttpServer server_;
  int port_ = 0;
  std::mutex log_mu_;
  std::vector<std::string> lines_;
};

TEST_F(ClaudeBridgeTest, RelaysBothWaysUnchanged) {
  FakeMCP mcp;
  serve(mcp.URL());
  bridge_->Start();
  ASSERT_TRUE(waitLogged("Claude bridge connected to MCP"));
  EXPECT_EQ(logged("connecting").at(0), "Claude bridge connecting to MCP at " + mcp.URL() + "\n");

  std::string greeting;
  auto b = browser(&greeting);
  ASSERT_TRUE(b);
  EXPECT_TRUE(std::regex_match(
      greeting, std::regex(R"(\{"data":"Connected to Claude bridge","timestamp":")"
                           R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))"
                           R"(","type":"system"\})")))
      << greeting;

  const std::string forwarded = R"({ "n" : 1,  "type":"claude_message", "x":[1.50] })";
  // Text frames that are not UTF-8 are read like any other: the first is not
  // JSON and ignored, the second is forwarded byte for byte.
  const std::string not_utf8 =
      std::string(R"({"type":"claude_message","n":3,"x":")") + "\xc3\x28\xff" + R"("})";
  for (std::string_view text :
       {forwarded.c_str(), R"({"type":"claude_message ","n":2})", R"({"type":7})",
        R"(["claude_message"])", R"("claude_message")", R"({"Type":"claude_message"})", "{broken",
        "\xff\xfe{", not_utf8.c_str()}) {
    ASSERT_TRUE(b->WriteMessage(net::MessageType::kText, text).Ok());
  }
  auto first = mcp.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, forwarded);
  EXPECT_EQ(first->type, net::MessageType::kText);
  auto second = mcp.Next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->data, not_utf8);

  // Server messages are opaque; a binary frame reaches browsers as text.
  mcp.Send(net::MessageType::kText, "not even JSON \xc3\xa9");
  mcp.Send(net::MessageType::kBinary, std::string("\x01\x02 bin\0ary", 10));
  auto t = b->ReadMessage();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->data, "not even JSON \xc3\xa9");
  auto bin = b->ReadMessage();
  ASSERT_TRUE(bin);
  EXPECT_EQ(bin->type, net::MessageType::kText);
  EXPECT_EQ(bin->data, std::string("\x01\x02 bin\0ary", 10));
  // Nor does the server connection end over text that is not UTF-8.
  mcp.Send(net::MessageType::kText, "\xff\xfe not UTF-8");
  auto raw = b->ReadMessage();
  ASSERT_TRUE(raw) << raw.error().Text();
  EXPECT_EQ(raw->data, "\xff\xfe not UTF-8");
  EXPECT_TRUE(logged("MCP read error").empty());
}

TEST_F(ClaudeBridgeTest, ForwardingWithoutAServer) {
  auto mcp = std::make_unique<FakeMCP>();
  serve(mcp->URL());
  auto b = browser();  // the bridge is idle: browsers are still served
  ASSERT_TRUE(b);
  const std::string msg = R"({"type":"claude_message"})";
  ASSERT_TRUE(b->WriteMessage(net::MessageType::kText, msg).Ok());
  ASSERT_TRUE(waitLogged("Claude bridge: MCP not connected"));

  bridge_->Start();
  ASSERT_TRUE(waitLogged("Claude bridge connected to MCP"));
  ASSERT_TRUE(mcp->WaitConnected());
  mcp->Stop();
  ASSERT_TRUE(waitLogged("Claude bridge MCP read error: "));
  // After the 2 s pause the old connection is closed and the redial fails.
  ASSERT_TRUE(waitLogged("Claude bridge failed to connect to MCP: "));
  EXPECT_EQ(logged("failed to connect").at(0),
            "Claude bridge failed to connect to MCP: dial tcp 127.0.0.1:" +
                std::to_string(PortOf(mcp->URL().substr(0, mcp->URL().size() - 3))) +
                ": connect: connection refused\n");
  ASSERT_TRUE(b->WriteMessage(net::MessageType::kText, msg).Ok());
  ASSERT_TRUE(waitLogged("Claude bridge MCP write error: "));
  EXPECT_EQ(logged("not connected").size(), 1u);
}

TEST_F(ClaudeBridgeTest, FullRelayQueueDropsWithALine) {
  FakeMCP mcp;
  serve(mcp.URL());
  bridge_->Start();
  ASSERT_TRUE(waitLogged("Claude bridge connected to MCP"));
  auto reader = browser();
  ASSERT_TRUE(reader);
  // A browser that stops reading, with a tiny receive buffer: the fan-out
  // stalls on the first large message.
  auto stalled =
      RawHandshake(port_, "/bridge", "127.0.0.1:" + std::to_string(port_), std::nullopt, 4096);
  ASSERT_EQ(stalled.status, 101);
  EXPECT_FALSE(tamo::testing::ReadBytes(stalled.fd, 20).empty());  // part of the greeting
  std::this_thread::sleep_for(200ms);

  // The other browser reads all along.
  std::vector<std::string> got;
  std::atomic<size_t> count{0};
  std::jthread reading([&] {
    while (got.empty() || got.back() != "final") {
      auto m = reader->ReadMessage();
      if (!m) break;
      got.push_back(m->data.size() > 100 ? "big" : m->data);
      ++count;
    }
  });

  const std::string big(16 << 20, 'b');
  mcp.Send(net::MessageType::kText, big);
  for (int i = 1; i <= 257; ++i) mcp.Send(net::MessageType::kText, "m" + std::to_string(i));
  ASSERT_TRUE(waitLogged("broadcast channel full"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(logged("Claude bridge").back(),
            "Claude bridge: broadcast channel full, dropping message\n");
  EXPECT_EQ(logged("broadcast channel full").size(), 1u);

  ::shutdown(stalled.fd, SHUT_RDWR);
  ::close(stalled.fd);
  ASSERT_TRUE(waitLogged("Claude bridge client write error: "));
  // Once the queue has drained, a last message shows what came after m256.
  EXPECT_TRUE(Eventually([&] { return count.load() >= 257; }, 10s));
  mcp.Send(net::MessageType::kText, "final");
  reading.join();
  ASSERT_EQ(got.size(), 258u);
  EXPECT_EQ(got[0], "big");
  EXPECT_EQ(got[1], "m1");
  EXPECT_EQ(got[256], "m256");  // m257 found the queue full
}

TEST_F(ClaudeBridgeTest, OriginRule) {
  serve("ws://127.0.0.1:1/ws");
  const std::string p = std::to_string(port_);
  const std::string self = "127.0.0.1:" + p;
  struct Case {
    std::string host;
    std::optional<std::string> origin;
    bool accepted;
  } cases[] = {
      {self, std::nullopt, true},
      {self, "", true},
      {self, "http://" + self, true},
      {"localhost:" + p, "https://localhost:" + p, true},
      {self, "http://localhost:4200", true},
      {self, "http://127.0.0.1", true},
      {self, "http://localhost.evil.example", false},
      {self, "http://localhost:4200.evil.example", false},
      {self, "http://localhost:", false},
      {"other.example:" + p, "https://localhost", false},
      {self, "HTTP://" + self, false},  // compared exactly
      {self, "https://localhost:4200", false},
      // A page reaching the loopback server under its own name (DNS rebinding).
      {"evil.example:" + p, "http://evil.example:" + p, false},
      {"evil.example:" + p, std::nullopt, false},
  };
  size_t refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " / " + c.origin.value_or("(none)"));
    auto r = RawHandshake(port_, "/bridge", c.host, c.origin);
    EXPECT_EQ(r.status == 101, c.accepted) << r.head;
    if (!c.accepted) {
      ++refused;
      EXPECT_GE(r.status, 400);
      EXPECT_TRUE(waitLogged("Claude bridge upgrade error: ", refused));
    }
    ::close(r.fd);
  }
}

}  // namespace
}  // namespace tamo::ide
