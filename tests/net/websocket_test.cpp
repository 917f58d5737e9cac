#include "net/websocket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "net/http_server.h"
#include "net/raw_client.h"

namespace tamo::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A server whose "/ws" route upgrades every request and hands each connection
// to `serve` on a thread of its own, as the hub's handler does.
class WsServer {
 public:
  using Serve = std::function<void(const std::shared_ptr<WebSocketConn>&)>;

  WsServer(UpgradeOptions opts, Serve serve) : opts_(std::move(opts)), serve_(std::move(serve)) {
    srv_.Handle("/ws", [this](const Request& r, Response& w) {
      auto conn = r.UpgradeWebSocket(opts_, w);
      std::lock_guard lk(mu_);
      if (!conn) {
        upgrade_errors_.push_back(conn.error().Text());
        return;
      }
      conns_.push_back(*conn);
      threads_.emplace_back([this, c = *conn] { serve_(c); });
    });
    srv_.Handle("/plain", [](const Request&, Response& w) { w.body = "plain"; });
    srv_.Handle("/stall", [](const Request&, Response&) { std::this_thread::sleep_for(1s); });
    EXPECT_FALSE(srv_.Listen("127.0.0.1:0"));
  }
  ~WsServer() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(mu_);
      for (auto& c : conns_) (void)c->Close();
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  std::string Addr() const { return srv_.Addr(); }
  std::string Url() const { return "ws://" + srv_.Addr() + "/ws"; }
  std::vector<std::string> UpgradeErrors() {
    std::lock_guard lk(mu_);
    return upgrade_errors_;
  }

 private:
  UpgradeOptions opts_;
  Serve serve_;
  std::mutex mu_;
  std::vector<std::shared_ptr<WebSocketConn>> conns_;
  std::vector<std::thread> threads_;
  std::vector<std::string> upgrade_errors_;
  HttpServer srv_;  // last: destroyed first, while the members above still exist
};

std::shared_ptr<WebSocketConn> dial(const std::string& url, const Headers& h = {}) {
  auto c = DialWebSocket(Context::Background(), url, h);
  EXPECT_TRUE(c) << c.error().Text();
  return c ? *c : nullptr;
}

// Echoes every message back with its type; "close" makes the server send a
// close frame instead. The read error that ends it is stored.
struct Echo {
  std::promise<std::string> ended;
  void operator()(const std::shared_ptr<WebSocketConn>& c) {
    for (;;) {
      auto m = c->ReadMessage();
      if (!m) {
        ended.set_value(m.error().Text());
        return;
      }
      if (m->data == "close") {
        EXPECT_FALSE(c->WriteClose());
        continue;
      }
      if (Error e = c->WriteMessage(m->type, m->data)) {
        ended.set_value(e.Text());
        return;
      }
    }
  }
};

TEST(WebSocketTest, ExchangesMessagesThroughOurClientAndServer) {
  Echo echo;
  UpgradeOptions opts;
  opts.subprotocols = {"other", "chat"};
  WsServer srv(opts, std::ref(echo));
  Headers h;
  h.Set("Sec-WebSocket-Protocol", "chat, other");
  auto c = dial(srv.Url(), h);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Subprotocol(), "other");
  EXPECT_THAT(c->LocalAddr(), StartsWith("127.0.0.1:"));
  EXPECT_EQ(c->RemoteAddr(), srv.Addr());

  struct Case {
    MessageType type;
    std::string data;
  } cases[] = {
      {MessageType::kText, "hello"},
      {MessageType::kBinary, std::string("\x00\x01\xff", 3)},
      {MessageType::kText, ""},
      {MessageType::kBinary, std::string(300000, 'x')},  // many network reads
  };
  for (const auto& tc : cases) {
    ASSERT_FALSE(c->WriteMessage(tc.type, tc.data));
    auto m = c->ReadMessage();
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->type, tc.type);
    EXPECT_EQ(m->data, tc.data);
  }
  // One text frame from several pieces.
  ASSERT_FALSE(c->WriteText({"{\"a\":1}", "\n", "{\"b\":2}"}));
  auto joined = c->ReadMessage();
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->data, "{\"a\":1}\n{\"b\":2}");

  // One thread writes while another reads.
  constexpr int kCount = 200;
  std::thread reader([&] {
    for (int i = 0; i < kCount; ++i) {
      auto m = c->ReadMessage();
      ASSERT_TRUE(m) << m.error().Text();
      EXPECT_EQ(m->data, std::to_string(i));
    }
  });
  for (int i = 0; i < kCount; ++i)
    ASSERT_FALSE(c->WriteMessage(MessageType::kText, std::to_string(i)));
  reader.join();

  // The server's close frame (empty payload) ends our read; the server's read
  // then ends with our answer.
  ASSERT_FALSE(c->WriteMessage(MessageType::kText, "close"));
  auto closed = c->ReadMessage();
  ASSERT_FALSE(closed);
  EXPECT_EQ(CloseCodeOf(closed.error()), 1005);
  EXPECT_EQ(closed.error().Text(), "websocket: close 1005 (no status)");
  // (Beast answers a close frame without a code with 1000.)
  auto ended = echo.ended.get_future();
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(ended.get(), "websocket: close 1000 (normal)");
  EXPECT_EQ(c->WriteMessage(MessageType::kText, "late").Text(), "websocket: close sent");
}

TEST(WebSocketTest, ClientCloseFrameEndsTheServersRead) {
  Echo echo;
  WsServer srv({}, std::ref(echo));
  auto c = dial(srv.Url());
  ASSERT_TRUE(c);
  std::thread reader([&] {
    auto m = c->ReadMessage();  // takes the server's answer to our close
    EXPECT_FALSE(m);
  });
  EXPECT_FALSE(c->WriteClose());
  reader.join();
  auto ended = echo.ended.get_future();
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(ended.get(), "websocket: close 1005 (no status)");
  EXPECT_FALSE(c->Close());
  EXPECT_THAT(c->Close().Text(), EndsWith("use of closed network connection"));
}

TEST(WebSocketTest, AClientThatStopsAnsweringPingsIsCut) {
  // The hub's pattern: the read deadline moves on every pong; a writer pings.
  constexpr auto kPongTimeout = 600ms;
  constexpr auto kPingEvery = 100ms;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::string> ended;  // client address -> server's read error
  auto serve = [&](const std::shared_ptr<WebSocketConn>& c) {
    c->SetReadDeadline(Clock::now() + kPongTimeout);
    c->SetPongHandler(
        [c, kPongTimeout](std::string_view) { c->SetReadDeadline(Clock::now() + kPongTimeout); });
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      while (!stop) {
        c->SetWriteDeadline(Clock::now() + 1s);
        if (c->WritePing()) break;
        std::this_thread::sleep_for(kPingEvery);
      }
    });
    Result<WsMessage> m;
    while ((m = c->ReadMessage())) {
    }
    stop = true;
    (void)c->Close();
    writer.join();
    std::lock_guard lk(mu);
    ended[c->RemoteAddr()] = m.error().Text();
    cv.notify_all();
  };
  WsServer srv({}, serve);
  auto wait_ended = [&](const std::string& addr, std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, d, [&] { return ended.count(addr) > 0; });
    return ended.count(addr) ? ended[addr] : std::string();
  };

  auto started = Clock::now();
  auto silent = dial(srv.Url());  // never reads, so never answers a ping
  auto live = dial(srv.Url());
  ASSERT_TRUE(silent && live);
  std::thread live_reader([c = live] {
    while (c->ReadMessage()) {
    }
  });

  EXPECT_THAT(wait_ended(silent->LocalAddr(), 10s), EndsWith("i/o timeout"));
  EXPECT_GE(Clock::now() - started, kPongTimeout - 100ms);
  // The client that answers pings stays connected well past the timeout.
  EXPECT_EQ(wait_ended(live->LocalAddr(), 3 * kPongTimeout), "");
  (void)live->Close();
  live_reader.join();
}

TEST(WebSocketTest, AMessageOverTheReadLimitClosesTheConnection) {
  std::promise<std::string> ended;
  WsServer srv({}, [&](const std::shared_ptr<WebSocketConn>& c) {
    c->SetReadLimit(65536);
    for (;;) {
      auto m = c->ReadMessage();
      if (!m) {
        ended.set_value(m.error().Text());
        return;
      }
      (void)c->WriteMessage(MessageType::kText, std::to_string(m->data.size()));
    }
  });
  auto c = dial(srv.Url());
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->WriteMessage(MessageType::kText, std::string(65536, 'a')));
  auto ok = c->ReadMessage();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->data, "65536");

  // The server answers with close 1009 and drops the connection while the rest
  // of the message is still arriving, so our side may see a reset instead.
  (void)c->WriteMessage(MessageType::kText, std::string(70000, 'a'));
  auto closed = c->ReadMessage();
  ASSERT_FALSE(closed);
  int code = CloseCodeOf(closed.error());
  EXPECT_TRUE(code == 1009 || code == 1006 || code == 0) << closed.error().Text();
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "websocket: read limit exceeded");
}

TEST(WebSocketTest, RefusedHandshakesGetNoUpgrade) {
  WsServer srv({}, [](const std::shared_ptr<WebSocketConn>&) {});
  const std::string host = srv.Addr();
  auto request = [&](std::string method, std::string extra) {
    return method + " /ws HTTP/1.1\r\nHost: " + host +
           "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: "
           "13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
           extra + "\r\n";
  };
  auto refusal = [](int code, std::string text) {
    return "HTTP/1.1 " + std::to_string(code) + " " + text +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nSec-Websocket-Version: "
           "13\r\nX-Content-Type-Options: nosniff\r\nDate: X\r\nContent-Length: " +
           std::to_string(text.size() + 1) + "\r\n\r\n" + text + "\n";
  };
  // Beast adds its own Server header to the 101 answer.
  const std::string k101 =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
      "upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nServer: X\r\n\r\n";
  struct Case {
    std::string name, request, want, error;
  } cases[] = {
      {"foreign origin", request("GET", "Origin: http://evil.example\r\n"),
       refusal(403, "Forbidden"), "websocket: request origin not allowed by Upgrader.CheckOrigin"},
      {"same origin other case", request("GET", "Origin: http://" + host + "\r\n"), k101, ""},
      {"no origin", request("GET", ""), k101, ""},
      {"not an upgrade", "GET /ws HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
       refusal(400, "Bad Request"),
       "websocket: the client is not using the websocket protocol: 'upgrade' token not found in "
       "'Connection' header"},
      {"post", request("POST", "Content-Length: 0\r\n"), refusal(405, "Method Not Allowed"),
       "websocket: the client is not using the websocket protocol: request method is not GET"},
  };
  std::vector<std::string> want_errors;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::RawConn c(host);
    c.Send(tc.request);
    std::string got = std::regex_replace(testing::MaskDate(c.ReadResponse()),
                                         std::regex("\r\nServer: [^\r]*\r\n"), "\r\nServer: X\r\n");
    EXPECT_EQ(got, tc.want);
    if (!tc.error.empty()) want_errors.push_back(tc.error);
  }
  EXPECT_EQ(srv.UpgradeErrors(), want_errors);
}

TEST(WebSocketTest, DeadlinesAndClosedConnectionsFailCalls) {
  WsServer srv({}, [](const std::shared_ptr<WebSocketConn>& c) {
    while (c->ReadMessage()) {
    }
  });
  auto c = dial(srv.Url());
  ASSERT_TRUE(c);
  c->SetWriteDeadline(Clock::now() - 1s);
  EXPECT_EQ(c->WriteMessage(MessageType::kText, "x").Text(),
            "write tcp " + c->LocalAddr() + "->" + c->RemoteAddr() + ": i/o timeout");
  c->SetReadDeadline(Clock::now() + 100ms);
  auto started = Clock::now();
  auto r = c->ReadMessage();
  ASSERT_FALSE(r);
  EXPECT_GE(Clock::now() - started, 90ms);
  EXPECT_EQ(r.error().Text(),
            "read tcp " + c->LocalAddr() + "->" + c->RemoteAddr() + ": i/o timeout");
  // A failed read stays failed.
  EXPECT_EQ(c->ReadMessage().error().Text(), r.error().Text());

  auto d = dial(srv.Url());
  ASSERT_TRUE(d);
  std::thread reader([&] {
    auto m = d->ReadMessage();
    ASSERT_FALSE(m);
    EXPECT_THAT(m.error().Text(), EndsWith("use of closed network connection"));
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(d->Close());
  reader.join();
  EXPECT_THAT(d->WriteMessage(MessageType::kText, "x").Text(),
              EndsWith("use of closed network connection"));
}

TEST(WebSocketTest, DialFailures) {
  WsServer srv({}, [](const std::shared_ptr<WebSocketConn>&) {});
  std::string closed_addr;
  {
    HttpServer gone;
    ASSERT_FALSE(gone.Listen("127.0.0.1:0"));
    closed_addr = gone.Addr();
  }
  auto [canceled, cancel] = Context::Background().WithCancel();
  cancel();
  DialOptions quick;
  quick.handshake_timeout = 200ms;
  struct Case {
    std::string url;
    Context ctx;
    DialOptions opts;
    std::string want;
  } cases[] = {
      {"ws://" + closed_addr + "/ws",
       Context::Background(),
       {},
       "dial tcp " + closed_addr + ": connect: connection refused"},
      {"ws://" + srv.Addr() + "/plain", Context::Background(), {}, "websocket: bad handshake"},
      {"ws://" + srv.Addr() + "/stall", Context::Background(), quick,
       "dial tcp " + srv.Addr() + ": i/o timeout"},
      {srv.Url(), canceled, {}, "context canceled"},
      {"http://" + srv.Addr() + "/ws", Context::Background(), {}, "malformed ws or wss URL"},
      {"wss://" + srv.Addr() + "/ws", Context::Background(), {}, "websocket: wss is not supported"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    auto c = DialWebSocket(tc.ctx, tc.url, {}, tc.opts);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), tc.want);
  }
}

}  // namespace
}  // namespace tamo::net
