#include "net/websocket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "net/http_server.h"
#include "net/raw_client.h"
#include "net/websocket_detail.h"
#include "support/result_matchers.h"

namespace tamo::net {
namespace {

using tamo::testing::HasError;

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

  WsServer(UpgradeOptions opts, Serve serve)
      : opts_(std::move(opts)), serve_(std::move(serve)), srv_(std::make_unique<HttpServer>()) {
    srv_->Handle("/ws", [this](const Request& r, Response& w) {
      auto conn = r.UpgradeWebSocket(opts_, w);
      std::lock_guard lk(mu_);
      if (!conn) {
        upgrade_errors_.push_back(conn.error().Text());
        return;
      }
      conns_.push_back(*conn);
      threads_.emplace_back([this, c = *conn] { serve_(c); });
    });
    srv_->Handle("/plain", [](const Request&, Response& w) { w.body = "plain"; });
    srv_->Handle("/stall", [](const Request&, Response&) { std::this_thread::sleep_for(1s); });
    EXPECT_FALSE(srv_->Listen("127.0.0.1:0"));
  }
  ~WsServer() {
    // The server first: it waits for handlers still adding connections.
    srv_.reset();
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(mu_);
      for (auto& c : conns_) (void)c->Close();
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  std::string Addr() const { return srv_->Addr(); }
  std::string Url() const { return "ws://" + srv_->Addr() + "/ws"; }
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
  std::unique_ptr<HttpServer> srv_;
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
      // Text that is not UTF-8 is handed over as it came, with lengths in
      // each header form and payload bytes that look like frame headers.
      {MessageType::kText, "\xff\xfe\x81"},
      {MessageType::kText, "caf\xc3" + std::string(200, '\x81')},
      {MessageType::kText, std::string(70000, '\x82')},
      {MessageType::kBinary, "\x81\x01"},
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
  EXPECT_THAT(c->ReadMessage(), HasError(r.error().Text()));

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

// A raw client that completes the opening handshake, then sends `frame` over
// and over on a thread of its own and never reads, with a small receive
// buffer so that what we write to it piles up in our socket.
class FloodingPeer {
 public:
  FloodingPeer(const std::string& addr, std::string frame) : frame_(std::move(frame)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rcvbuf = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    // A bounded send lets the thread notice the stop flag.
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    timeval rtv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &rtv, sizeof rtv);
    auto colon = addr.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::atoi(addr.c_str() + colon + 1)));
    ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
    std::string req = "GET /ws HTTP/1.1\r\nHost: " + addr +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                      "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    // One byte at a time, so that nothing after the answer's head is consumed.
    char c;
    while (!head_.ends_with("\r\n\r\n") && ::recv(fd_, &c, 1, 0) == 1) head_ += c;
    thread_ = std::thread([this] { flood(); });
  }
  ~FloodingPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool Upgraded() const { return head_.starts_with("HTTP/1.1 101 "); }

  // A masked (with a zero key) client frame of `opcode` and a short payload.
  static std::string Frame(char opcode, const std::string& payload) {
    return std::string{static_cast<char>(0x80 | opcode),
                       static_cast<char>(0x80 | payload.size()),
                       0,
                       0,
                       0,
                       0} +
           payload;
  }

 private:
  void flood() {
    std::string burst;
    while (burst.size() < 16384) burst += frame_;
    size_t off = 0;
    while (!stop_) {
      ssize_t n = ::send(fd_, burst.data() + off, burst.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
      if (n > 0) off = (off + static_cast<size_t>(n)) % burst.size();
    }
  }

  std::string frame_;
  int fd_ = -1;
  std::string head_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Closes a connection unless disarmed (destroyed) within `after`, so that a
// deadline that never fires fails a test instead of hanging it.
class Watchdog {
 public:
  Watchdog(std::shared_ptr<WebSocketConn> c, std::chrono::milliseconds after)
      : thread_([this, c = std::move(c), after] {
          std::unique_lock lk(mu_);
          if (!cv_.wait_for(lk, after, [&] { return disarmed_; })) (void)c->Close();
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lk(mu_);
      disarmed_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool disarmed_ = false;
  std::thread thread_;  // last: it uses the members above
};

TEST(WebSocketTest, DeadlinesHoldWhileAPeerFloodsAndNeverReads) {
  // The hub's pattern: one thread reads whatever the peer sends while
  // another writes to a peer that reads nothing, until the socket is full.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<WebSocketConn>> conns;
  WsServer srv({}, [&](const std::shared_ptr<WebSocketConn>& c) {
    std::lock_guard lk(mu);
    conns.push_back(c);
    cv.notify_all();
  });
  auto accept = [&](size_t n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 5s, [&] { return conns.size() >= n; });
    return conns.size() >= n ? conns[n - 1] : nullptr;
  };
  const std::string big(256 << 10, 'x');
  // Writes `big` with a fresh deadline each time until a write fails; returns
  // that write's error and how long it took.
  auto write_until_failure = [&](WebSocketConn& c, std::chrono::milliseconds deadline) {
    for (;;) {
      auto started = Clock::now();
      c.SetWriteDeadline(started + deadline);
      if (Error e = c.WriteMessage(MessageType::kBinary, big))
        return std::make_pair(e, Clock::now() - started);
    }
  };

  struct Flood {
    std::string name, frame;
  } floods[] = {
      {"text messages", FloodingPeer::Frame(0x1, R"({"type":"ping"})")},
      // Every ping needs a pong, which the read side writes itself: it then
      // waits for the blocked write or blocks on the full socket.
      {"ping frames", FloodingPeer::Frame(0x9, "are you there")},
  };
  size_t accepted = 0;
  for (const auto& flood : floods) {
    SCOPED_TRACE(flood.name);
    {
      SCOPED_TRACE("write deadline");
      FloodingPeer peer(srv.Addr(), flood.frame);
      ASSERT_TRUE(peer.Upgraded());
      auto c = accept(++accepted);
      ASSERT_TRUE(c);
      std::promise<std::string> read_end;
      std::thread reader([&] {
        Result<WsMessage> m;
        while ((m = c->ReadMessage())) {
        }
        read_end.set_value(m.error().Text());
      });
      std::optional<Watchdog> dog(std::in_place, c, 5s);
      auto [err, took] = write_until_failure(*c, 300ms);
      dog.reset();
      EXPECT_THAT(err.Text(), EndsWith("i/o timeout"));
      EXPECT_LT(took, 1300ms);
      // The timed-out write closed the connection, which ends the read.
      auto f = read_end.get_future();
      EXPECT_EQ(f.wait_for(2s), std::future_status::ready);
      (void)c->Close();
      reader.join();
    }
    {
      SCOPED_TRACE("read deadline");
      FloodingPeer peer(srv.Addr(), flood.frame);
      ASSERT_TRUE(peer.Upgraded());
      auto c = accept(++accepted);
      ASSERT_TRUE(c);
      std::thread writer([&] { (void)write_until_failure(*c, 10s); });
      // Let the writer fill the socket and block first.
      std::this_thread::sleep_for(200ms);
      auto started = Clock::now();
      c->SetReadDeadline(started + 300ms);
      std::optional<Watchdog> dog(std::in_place, c, 5s);
      Result<WsMessage> m;
      while ((m = c->ReadMessage())) {
      }
      dog.reset();
      EXPECT_THAT(m, HasError(EndsWith("i/o timeout")));
      EXPECT_LT(Clock::now() - started, 1300ms);
      (void)c->Close();
      writer.join();
    }
  }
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

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void Set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(WebSocketTest, ProxyFromEnvironmentFollowsGo) {
  ScopedEnv env;
  env.Set("REQUEST_METHOD", nullptr);
  env.Set("http_proxy", nullptr);
  env.Set("no_proxy", nullptr);
  struct Case {
    const char* proxy;
    const char* no_proxy;
    std::string host, port;
    std::string want;  // "host port auth", "direct" or the error
  } cases[] = {
      {nullptr, nullptr, "example.com", "80", "direct"},
      {"http://127.0.0.1:3128", nullptr, "example.com", "80", "127.0.0.1 3128 "},
      {"http://127.0.0.1:3128", nullptr, "localhost", "80", "direct"},
      {"http://127.0.0.1:3128", nullptr, "127.0.0.2", "80", "direct"},
      {"http://127.0.0.1:3128", nullptr, "::1", "80", "direct"},
      {"proxy.local:8080", nullptr, "example.com", "80", "proxy.local 8080 "},
      {"http://proxy.local", nullptr, "example.com", "80", "proxy.local 80 "},
      {"http://user:pass@p:1", nullptr, "example.com", "80", "p 1 Basic dXNlcjpwYXNz"},
      {"http://user@p:1", nullptr, "example.com", "80", "p 1 "},
      {"http://p:1", "example.com", "example.com", "80", "direct"},
      {"http://p:1", "example.com", "a.example.com", "80", "direct"},
      {"http://p:1", "example.com", "notexample.com", "80", "p 1 "},
      {"http://p:1", ".example.com", "example.com", "80", "p 1 "},
      {"http://p:1", "*.example.com", "a.example.com", "80", "direct"},
      {"http://p:1", " other.org , EXAMPLE.com:81", "example.com", "80", "p 1 "},
      {"http://p:1", "example.com:81", "example.com", "81", "direct"},
      {"http://p:1", "10.0.0.0/8", "10.1.2.3", "80", "direct"},
      {"http://p:1", "10.0.0.0/8", "11.1.2.3", "80", "p 1 "},
      {"http://p:1", "192.0.2.7", "192.0.2.7", "80", "direct"},
      {"http://p:1", "*", "example.com", "80", "direct"},
      {"socks5://p:1", nullptr, "example.com", "80", "proxy: unknown scheme: socks5"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.proxy ? tc.proxy : "-") + " / " +
                 (tc.no_proxy ? tc.no_proxy : "-") + " / " + tc.host);
    env.Set("HTTP_PROXY", tc.proxy);
    env.Set("NO_PROXY", tc.no_proxy);
    auto got = detail::ProxyFromEnvironment(tc.host, tc.port);
    std::string text = !got ? got.error().Text()
                       : !got->has_value()
                           ? "direct"
                           : (*got)->host + " " + (*got)->port + " " + (*got)->authorization;
    EXPECT_EQ(text, tc.want);
  }
}

// An HTTP CONNECT proxy for one connection: records the request head and
// either refuses with `refusal` or tunnels to `upstream` ("127.0.0.1:port").
class OneShotProxy {
 public:
  OneShotProxy(std::string upstream, std::string refusal = {})
      : upstream_(std::move(upstream)), refusal_(std::move(refusal)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 1);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneShotProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Head() {
    std::lock_guard lk(mu_);
    return head_;
  }

 private:
  void serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lk(mu_);
      head_ = in;
    }
    if (!refusal_.empty()) {
      ::send(c, refusal_.data(), refusal_.size(), MSG_NOSIGNAL);
      ::close(c);
      return;
    }
    auto colon = upstream_.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::atoi(upstream_.c_str() + colon + 1)));
    ::inet_pton(AF_INET, upstream_.substr(0, colon).c_str(), &sa.sin_addr);
    int u = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(u, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      ::send(c, ok.data(), ok.size(), MSG_NOSIGNAL);
      pollfd fds[2] = {{c, POLLIN, 0}, {u, POLLIN, 0}};
      for (bool open = true; open;) {
        if (::poll(fds, 2, 5000) <= 0) break;
        for (int i = 0; i < 2 && open; ++i) {
          if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
          open = n > 0 && ::send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
        }
      }
    }
    ::close(u);
    ::close(c);
  }

  std::string upstream_, refusal_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::string head_;
  std::thread thread_;
};

TEST(WebSocketTest, DialsThroughAnHttpProxyFromTheEnvironment) {
  Echo echo;
  WsServer srv({}, std::ref(echo));
  ScopedEnv env;
  env.Set("REQUEST_METHOD", nullptr);
  env.Set("NO_PROXY", nullptr);
  env.Set("no_proxy", nullptr);
  {
    OneShotProxy proxy(srv.Addr());
    env.Set("HTTP_PROXY", proxy.Url().c_str());
    // The proxy resolves the name; we never do.
    auto c = DialWebSocket(Context::Background(), "ws://tamo.invalid/ws");
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_THAT(proxy.Head(),
                StartsWith("CONNECT tamo.invalid:80 HTTP/1.1\r\nHost: tamo.invalid:80\r\n"));
    ASSERT_FALSE((*c)->WriteMessage(MessageType::kText, "via proxy"));
    auto m = (*c)->ReadMessage();
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->data, "via proxy");
    (void)(*c)->Close();
  }
  {
    OneShotProxy proxy(srv.Addr(), "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
    env.Set("HTTP_PROXY", (proxy.Url().replace(0, 7, "http://u:p@")).c_str());
    auto c = DialWebSocket(Context::Background(), "ws://tamo.invalid/ws");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), "Proxy Authentication Required");
    EXPECT_THAT(proxy.Head(), HasSubstr("\r\nProxy-Authorization: Basic dTpw\r\n"));
  }
}

}  // namespace
}  // namespace tamo::net
