#include "net/http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/context.h"
#include "net/raw_client.h"

namespace tamo::net {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::MaskDate;
using testing::RawConn;
using ::testing::StartsWith;

// A one-shot gate a handler can block on.
class Gate {
 public:
  void Open() { p_.set_value(); }
  bool WaitFor(std::chrono::milliseconds d) { return f_.wait_for(d) == std::future_status::ready; }

 private:
  std::promise<void> p_;
  std::shared_future<void> f_ = p_.get_future().share();
};

std::string get(const std::string& path, std::string_view extra = {}) {
  return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + std::string(extra) + "\r\n";
}

TEST(HttpServerTest, RoutesExactPathsAndAnswersOthersWithThePlain404) {
  HttpServer srv;
  srv.Handle("/a", [](const Request& r, Response& w) {
    w.headers.Set("Content-Type", "application/json");
    w.body = "{\"method\":\"" + r.method + "\",\"q\":\"" + r.Query("q") + "\"}\n";
  });
  ASSERT_FALSE(srv.Listen("127.0.0.1:0"));
  RawConn c(srv.Addr());

  auto json200 = [](std::string body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: X\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string k404 =
      "HTTP/1.1 404 Not Found\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Date: X\r\n"
      "Content-Length: 19\r\n"
      "\r\n"
      "404 page not found\n";
  struct Case {
    std::string request;
    std::string want;
  } cases[] = {
      {get("/nope"), k404},
      {get("/a/"), k404},
      {get("/"), k404},
      {get("/a?q=x%20y+z"), json200("{\"method\":\"GET\",\"q\":\"x y z\"}\n")},
      {"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}",
       json200("{\"method\":\"POST\",\"q\":\"\"}\n")},
      // The path is matched after percent-decoding, as Go's mux does.
      {get("/%61"), json200("{\"method\":\"GET\",\"q\":\"\"}\n")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request);
    c.Send(tc.request);
    EXPECT_EQ(MaskDate(c.ReadResponse()), tc.want);
  }
}

TEST(HttpServerTest, WritesHeadersAsGoDoes) {
  HttpServer srv;
  srv.Handle("/text", [](const Request&, Response& w) { w.body = "ok\n"; });
  srv.Handle("/cors", [](const Request&, Response& w) {
    w.headers.Set("content-type", "application/json");
    w.headers.Set("Access-Control-Allow-Origin", "http://localhost");
    w.headers.Set("X-Bad", "a\r\nInjected: yes");
    PlainError(w, "Method not allowed", 405);
  });
  srv.Handle("/empty", [](const Request&, Response& w) { w.status = 204; });
  ASSERT_FALSE(srv.Listen("127.0.0.1:0"));
  RawConn c(srv.Addr());
  struct Case {
    std::string request;
    std::string want;
  } cases[] = {
      // Content-Type is sniffed when the handler sets none.
      {get("/text"),
       "HTTP/1.1 200 OK\r\nDate: X\r\nContent-Length: 3\r\nContent-Type: text/plain; "
       "charset=utf-8\r\n\r\nok\n"},
      // Handler headers sorted by name, values kept on one line; the CORS header stays
      // on the plain error.
      {get("/cors"),
       "HTTP/1.1 405 Method Not Allowed\r\nAccess-Control-Allow-Origin: "
       "http://localhost\r\nContent-Type: text/plain; charset=utf-8\r\nX-Bad: a  Injected: "
       "yes\r\nX-Content-Type-Options: nosniff\r\nDate: X\r\nContent-Length: 19\r\n\r\nMethod "
       "not allowed\n"},
      {get("/empty"), "HTTP/1.1 204 No Content\r\nDate: X\r\n\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request);
    c.Send(tc.request);
    EXPECT_EQ(MaskDate(c.ReadResponse()), tc.want);
  }
  // HEAD: the length of the body that GET would send, and no body.
  c.Send("HEAD /text HTTP/1.1\r\nHost: x\r\n\r\n" + get("/empty"));
  EXPECT_EQ(MaskDate(c.ReadResponse(5s, true)),
            "HTTP/1.1 200 OK\r\nDate: X\r\nContent-Length: 3\r\nContent-Type: text/plain; "
            "charset=utf-8\r\n\r\n");
  EXPECT_EQ(MaskDate(c.ReadResponse()), "HTTP/1.1 204 No Content\r\nDate: X\r\n\r\n");
}

// A fixed reply is built by its handler once, for the first request the guard
// lets through, and sent as then; what depends on the request (status line,
// Date, body for HEAD, the connection's end) is still worked out each time.
TEST(HttpServerTest, AFixedReplyIsBuiltOnceAndAnswersEachRequestInItsForm) {
  HttpServer srv;
  std::atomic<int> built{0};
  srv.SetGuard([](const Request& r, Response& w) {
    if (r.Query("deny").empty()) return true;
    PlainError(w, "forbidden", 403);
    return false;
  });
  srv.Handle("/cat",
             [&](const Request& r, Response& w) {
               w.headers.Set("Content-Type", "application/json");
               w.headers.Set("Access-Control-Allow-Origin", "*");
               w.body = "{\"n\":" + std::to_string(++built) + ",\"q\":\"" + r.Query("q") + "\"}";
             },
             {.never_blocks = true, .fixed_reply = true});
  ASSERT_FALSE(srv.Listen("127.0.0.1:0"));
  const std::string fields =
      "Access-Control-Allow-Origin: *\r\nContent-Type: application/json\r\nDate: X\r\n"
      "Content-Length: 15\r\n";
  const std::string body = "{\"n\":1,\"q\":\"a\"}";
  RawConn c(srv.Addr());
  c.Send(get("/cat?deny=1"));
  EXPECT_THAT(c.ReadResponse(), StartsWith("HTTP/1.1 403 Forbidden\r\n"));
  c.Send(get("/cat?q=a") + get("/cat?q=b"));
  EXPECT_EQ(MaskDate(c.ReadResponse()), "HTTP/1.1 200 OK\r\n" + fields + "\r\n" + body);
  EXPECT_EQ(MaskDate(c.ReadResponse()), "HTTP/1.1 200 OK\r\n" + fields + "\r\n" + body);
  c.Send(get("/cat?deny=1"));
  EXPECT_THAT(c.ReadResponse(), StartsWith("HTTP/1.1 403 Forbidden\r\n"));
  c.Send("HEAD /cat HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(MaskDate(c.ReadResponse(5s, true)), "HTTP/1.1 200 OK\r\n" + fields + "\r\n");
  c.Send(get("/cat", "Connection: close\r\n"));
  EXPECT_EQ(MaskDate(c.ReadResponse()),
            "HTTP/1.1 200 OK\r\n" + fields + "Connection: close\r\n\r\n" + body);
  EXPECT_TRUE(c.WaitClosed());
  RawConn old(srv.Addr());
  old.Send("GET /cat HTTP/1.0\r\n\r\n");
  EXPECT_EQ(MaskDate(old.ReadResponse()), "HTTP/1.0 200 OK\r\n" + fields + "\r\n" + body);
  EXPECT_EQ(built, 1);
}

TEST(HttpServerTest, RefusesMalformedRequestsAsGoDoes) {
  HttpServer srv;
  srv.Handle("/a", [](const Request&, Response& w) { w.body = "a"; });
  ASSERT_FALSE(srv.Listen("127.0.0.1:0"));
  struct Case {
    std::string request;
    std::string want;
  } cases[] = {
      {"GET /a HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: missing required Host "
       "header"},
      {"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
       "close\r\n\r\n400 Bad Request"},
      {"GET /a HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
       "close\r\n\r\n400 Bad Request"},
      {"GET /a HTTP/1.1\r\nHost: x\r\nX: " + std::string(1100000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request.substr(0, 40));
    RawConn c(srv.Addr());
    c.Send(tc.request);
    EXPECT_EQ(c.ReadResponse(), tc.want);
    EXPECT_TRUE(c.WaitClosed());
  }
}

TEST(HttpServerTest, RefusesAmbiguousFramingAndHostsAndClosesTheConnection) {
  std::atomic<int> smuggled{0};
  HttpServer srv;
  srv.Handle("/health", [](const Request&, Response& w) { w.body = "ok"; });
  srv.Handle("/smuggled", [&](const Request&, Response& w) {
    ++smuggled;
    w.body = "smuggled";
  });
  ASSERT_FALSE(srv.Listen("127.0.0.1:0"));
  const std::string inner = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  auto post = [&](std::string fields) {
    return "POST /health HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n" + inner;
  };
  const std::string n = std::to_string(inner.size());
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {post("Transfer-Encoding: gzip\r\n"), "400 Bad Request"},
      {post("Transfer-Encoding: xchunked\r\nContent-Length: " + n + "\r\n"), "400 Bad Request"},
      {post("Transfer-Encoding: chunked, identity\r\n"), "400 Bad Request"},
      {post("Transfer-Encoding: chunked, chunked\r\n"), "400 Bad Request"},
      {post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"), "400 Bad Request"},
      {post("Transfer-Encoding: chunked\r\nContent-Length: " + n + "\r\n"), "400 Bad Request"},
      {post("Transfer-Encoding: gzip, chunked\r\n"), "501 Not Implemented"},
      {"POST /health HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + inner,
       "400 Bad Request"},
      {post("Content-Length: 5, 5\r\n"), "400 Bad Request"},
      {post("Content-Length: 5\r\nContent-Length: 5\r\n"), "400 Bad Request"},
      {post("Content-Length: +5\r\n"), "400 Bad Request"},
      {"GET /health HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n" + inner,
       "400 Bad Request"},
      {"GET /health HTTP/1.1\r\nHost: localhost:99999999999\r\n\r\n" + inner, "400 Bad Request"},
      {"GET /health HTTP/1.1\r\nHost: localhost:65536\r\n\r\n" + inner, "400 Bad Request"},
      {"GET /health HTTP/1.1\r\nHost: user@localhost\r\n\r\n" + inner, "400 Bad Request"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request);
    RawConn c(srv.Addr());
    c.Send(tc.request);
    EXPECT_THAT(c.ReadResponse(), StartsWith("HTTP/1.1 " + tc.status));
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_THAT(c.Pending(), ::testing::Not(HasSubstr("smuggled")));
  }
  EXPECT_EQ(smuggled, 0);

  // Well-formed hosts and lengths pass.
  RawConn c(srv.Addr());
  for (std::string host : {"localhost:65535", "[::1]:9877", "127.0.0.1:", "tamo.example"}) {
    c.Send("GET /health HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    EXPECT_THAT(c.ReadResponse(), ::testing::EndsWith("\r\n\r\nok")) << host;
  }
  c.Send("POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_THAT(c.ReadResponse(), ::testing::EndsWith("\r\n\r\nok"));
}

TEST(HttpServerTest, ConnectionCapRefusesNewcomersWhileServedClientsKeepTheirAnswers) {
  ServerOptions opts;
  opts.max_connections = 3;
  HttpServer srv(opts);
  srv.Handle("/a", [](const Request&, Response& w) { w.body = "a"; });
  ASSERT_FALSE(srv.Listen("127.0.0.1:0"));
  RawConn served(srv.Addr());
  served.Send(get("/a"));
  ASSERT_THAT(served.ReadResponse(), ::testing::EndsWith("\r\n\r\na"));
  // Two slow clients hold the rest of the slots with unfinished bodies.
  auto holder = std::make_unique<RawConn>(srv.Addr());
  holder->Send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\npartial");
  RawConn holder2(srv.Addr());
  holder2.Send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\npartial");
  for (int i = 0; i < 4; ++i) {
    RawConn extra(srv.Addr());
    EXPECT_THAT(extra.ReadResponse(), StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
    EXPECT_TRUE(extra.WaitClosed());
    served.Send(get("/a"));
    EXPECT_THAT(served.ReadResponse(), ::testing::EndsWith("\r\n\r\na"));
  }
  // A slot freed is a slot for the next client (once the server has seen the close).
  holder.reset();
  std::string answer;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    RawConn next(srv.Addr());
    next.Send(get("/a"));
    answer = next.ReadResponse();
    if (answer.starts_with("HTTP/1.1 200")) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_THAT(answer, ::testing::EndsWith("\r\n\r\na"));
}

TEST(HttpServerTest, AHeaderMustArriveWithinTheHeaderTimeout) {
  ServerOptions opts;
  opts.header_timeout = 1s;
  HttpServer srv(opts);
  ASSERT_FALSE(srv.Listen("127.0.0.1:0"));
  RawConn slow(srv.Addr());
  slow.Send("GET /x HTTP/1.1\r\nHost: x\r\n");
  // Cut long before the two-minute idle timeout.
  EXPECT_TRUE(slow.WaitClosed(5s));
  EXPECT_EQ(slow.Pending(), "");
}

TEST(HttpServerTest, InlineRoutesAnswerWhileEveryWorkerIsBusy) {
  Gate entered, release;
  std::atomic<int> blocked{0};
  ServerOptions opts;
  opts.max_workers = 1;
  opts.io_threads = 1;
  HttpServer srv(opts);
  srv.Handle("/block", [&](const Request&, Response& w) {
    if (++blocked == 1) entered.Open();
    release.WaitFor(10s);
    w.body = "unblocked";
  });
  srv.Handle("/fast", [](const Request&, Response& w) { w.body = "fast"; }, {.never_blocks = true});
  srv.Handle("/maybe", [](const Request&, Response& w) { w.body = "maybe"; },
             {.never_blocks = true,
              .never_blocks_when = [](const Request& r) { return r.Query("inline") == "1"; }});
  ASSERT_FALSE(srv.Listen("127.0.0.1:0"));
  RawConn first(srv.Addr());
  first.Send(get("/block"));
  ASSERT_TRUE(entered.WaitFor(5s));
  // The only worker is taken: the next blocking request waits in line...
  RawConn second(srv.Addr());
  second.Send(get("/block"));
  RawConn queued(srv.Addr());
  queued.Send(get("/maybe?inline=0"));
  // ...while inline ones are answered on the I/O thread.
  RawConn fast(srv.Addr());
  fast.Send(get("/fast") + get("/maybe?inline=1") + get("/missing"));
  EXPECT_THAT(fast.ReadResponse(), ::testing::EndsWith("\r\n\r\nfast"));
  EXPECT_THAT(fast.ReadResponse(), ::testing::EndsWith("\r\n\r\nmaybe"));
  EXPECT_THAT(fast.ReadResponse(), StartsWith("HTTP/1.1 404"));
  EXPECT_EQ(blocked, 1);
  EXPECT_EQ(queued.ReadResponse(200ms), "");
  release.Open();
  EXPECT_THAT(first.ReadResponse(), ::testing::EndsWith("\r\n\r\nunblocked"));
  EXPECT_THAT(second.ReadResponse(), ::testing::EndsWith("\r\n\r\nunblocked"));
  EXPECT_THAT(queued.ReadResponse(), ::testing::EndsWith("\r\n\r\nmaybe"));
  EXPECT_EQ(blocked, 2);
}

TEST(HttpServerTest, BodyLimits) {
  ServerOptions opts;
  opts.max_body_bytes = 100;
  HttpServer srv(opts);
  srv.Handle("/echo", [](const Request& r, Response& w) {
    auto body = r.Body(10);
    w.body = body ? *body : body.error().Text();
  });
  ASSERT_FALSE(srv.Listen("127.0.0.1:0"));
  RawConn c(srv.Addr());
  auto post = [](std::string body, std::string_view extra = {}) {
    return "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + std::string(extra) + "\r\n" + body;
  };
  c.Send(post("0123456789"));
  EXPECT_THAT(c.ReadResponse(), ::testing::EndsWith("\r\n\r\n0123456789"));
  c.Send(post("0123456789x"));
  EXPECT_THAT(c.ReadResponse(), ::testing::EndsWith("\r\n\r\nhttp: request body too large"));
  // Chunked bodies count after decoding.
  c.Send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_THAT(c.ReadResponse(), ::testing::EndsWith("\r\n\r\nabcde"));

  // Over the server's own limit the handler never runs. A client that waits for
  // 100 Continue sends nothing more.
  RawConn big(srv.Addr());
  big.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 101\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(big.ReadResponse(),
            "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n413 Request Entity Too Large");
  EXPECT_TRUE(big.WaitClosed());

  RawConn cont(srv.Addr());
  cont.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(cont.ReadResponse(), "HTTP/1.1 100 Continue\r\n\r\n");
  cont.Send("abc");
  EXPECT_THAT(cont.ReadResponse(), ::testing::EndsWith("\r\n\r\nabc"));

  // A route may take the oversized body as a failed read and answer it itself;
  // the connection closes after its reply.
  srv.Handle("/own",
             [](const Request& r, Response& w) {
               auto body = r.Body(1000);
               w.status = body ? 200 : 400;
               w.headers.Set("X-Own", "yes");
               w.body = body ? *body : body.error().Text();
             },
             {.oversized_body_to_handler = true});
  for (std::string request :
       {"POST /own HTTP/1.1\r\nHost: x\r\nContent-Length: 101\r\n\r\n" + std::string(101, 'a'),
        "POST /own HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n65\r\n" +
            std::string(101, 'a') + "\r\n0\r\n\r\n"}) {
    SCOPED_TRACE(request.substr(0, 60));
    RawConn own(srv.Addr());
    own.Send(request);
    std::string reply = own.ReadResponse();
    EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_THAT(reply, ::testing::HasSubstr("X-Own: yes\r\n"));
    EXPECT_THAT(reply, ::testing::HasSubstr("Connection: close\r\n"));
    EXPECT_THAT(reply, ::testing::EndsWith("\r\n\r\nhttp: request body too large"));
    EXPECT_TRUE(own.WaitClosed());
  }
  RawConn small(srv.Addr());
  small.Send("POST /own HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_THAT(small.ReadResponse(), ::testing::EndsWith("\r\n\r\nabc"));
}

TEST(HttpServerTest, KeepAliveReusesTheConnectionUntilCloseIsAsked) {
  HttpServer srv;
  srv.Handle("/who", [](const Request& r, Response& w) { w.body = r.remote_addr; });
  ASSERT_FALSE(srv.Listen("127.0.0.1:0"));
  RawConn c(srv.Addr());
  c.Send(get("/who"));
  std::string first = c.ReadResponse();
  c.Send(get("/who"));
  std::string second = c.ReadResponse();
  ASSERT_THAT(first, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(first.substr(first.find("\r\n\r\n")), second.substr(second.find("\r\n\r\n")));
  EXPECT_THAT(first, ::testing::Not(HasSubstr("Connection:")));

  // Two pipelined requests are both answered, in order.
  c.Send(get("/who") + get("/nope"));
  EXPECT_THAT(c.ReadResponse(), StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(c.ReadResponse(), StartsWith("HTTP/1.1 404 Not Found\r\n"));

  c.Send(get("/who", "Connection: close\r\n"));
  EXPECT_THAT(c.ReadResponse(), HasSubstr("\r\nConnection: close\r\n"));
  EXPECT_TRUE(c.WaitClosed());

  // HTTP/1.0 closes after the reply, as Go's server does.
  RawConn old(srv.Addr());
  old.Send("GET /who HTTP/1.0\r\n\r\n");
  EXPECT_THAT(old.ReadResponse(), StartsWith("HTTP/1.0 200 OK\r\n"));
  EXPECT_TRUE(old.WaitClosed());
}

TEST(HttpServerTest, IdleConnectionsAreClosedAfterTheIdleTimeout) {
  ServerOptions opts;
  opts.idle_timeout = 1s;
  HttpServer srv(opts);
  ASSERT_FALSE(srv.Listen("127.0.0.1:0"));
  RawConn c(srv.Addr());
  c.Send(get("/x"));
  EXPECT_THAT(c.ReadResponse(), StartsWith("HTTP/1.1 404"));
  EXPECT_TRUE(c.WaitClosed(5s));
}

// Both a slow route and a slow guard answering a path no route takes (as the
// forge simulator's does) run off the single I/O thread.
TEST(HttpServerTest, ASlowHandlerDoesNotHoldUpOthers) {
  for (bool via_guard : {false, true}) {
    SCOPED_TRACE(via_guard ? "guard" : "route");
    // Declared before the server, which outlives its handlers' use of them.
    std::atomic<bool> slow_running{false};
    Gate slow_entered;
    auto slow = [&](Response& w) {
      slow_running = true;
      slow_entered.Open();
      std::this_thread::sleep_for(2s);
      slow_running = false;
      w.body = "slow";
    };
    ServerOptions opts;
    opts.io_threads = 1;
    HttpServer srv(opts);
    if (via_guard) {
      srv.SetGuard([&](const Request& r, Response& w) {
        if (r.path != "/slow") return true;
        slow(w);
        return false;
      });
    } else {
      srv.Handle("/slow", [&](const Request&, Response& w) { slow(w); });
    }
    srv.Handle("/fast", [](const Request&, Response& w) { w.body = "fast"; });
    ASSERT_FALSE(srv.Listen("127.0.0.1:0"));

    RawConn slow_conn(srv.Addr());
    slow_conn.Send(get("/slow"));
    ASSERT_TRUE(slow_entered.WaitFor(5s));
    // Several fast requests on separate connections, each while the slow one runs.
    for (int i = 0; i < 3; ++i) {
      RawConn fast(srv.Addr());
      fast.Send(get("/fast"));
      EXPECT_THAT(fast.ReadResponse(), ::testing::EndsWith("\r\n\r\nfast"));
      EXPECT_TRUE(slow_running) << "the fast request waited for the slow one";
    }
    EXPECT_THAT(slow_conn.ReadResponse(), ::testing::EndsWith("\r\n\r\nslow"));
  }
}

TEST(HttpServerTest, GuardRunsBeforeRoutingForEveryRequest) {
  std::atomic<int> seen{0};
  HttpServer srv;
  srv.SetGuard([&](const Request& r, Response& w) {
    ++seen;
    if (r.headers.Get("X-Allow") == "yes") return true;
    PlainError(w, "Forbidden", 403);
    return false;
  });
  srv.Handle("/a", [](const Request&, Response& w) { w.body = "a"; });
  ASSERT_FALSE(srv.Listen("127.0.0.1:0"));
  RawConn c(srv.Addr());
  c.Send(get("/a"));
  EXPECT_THAT(c.ReadResponse(), StartsWith("HTTP/1.1 403 Forbidden\r\n"));
  c.Send(get("/missing"));
  EXPECT_THAT(c.ReadResponse(), StartsWith("HTTP/1.1 403 Forbidden\r\n"));
  c.Send(get("/a", "X-Allow: yes\r\n"));
  EXPECT_THAT(c.ReadResponse(), ::testing::EndsWith("\r\n\r\na"));
  EXPECT_EQ(seen, 3);
}

TEST(HttpServerTest, ListenReportsBindFailuresAsGoDoes) {
  HttpServer first;
  ASSERT_FALSE(first.Listen("127.0.0.1:0"));
  std::string addr = first.Addr();
  ASSERT_THAT(addr, StartsWith("127.0.0.1:"));
  EXPECT_NE(addr, "127.0.0.1:0");

  HttpServer second;
  Error err = second.Listen(addr);
  EXPECT_EQ(err.Text(), "listen tcp " + addr + ": bind: address already in use");
  EXPECT_EQ(second.Addr(), "");
  EXPECT_EQ(HttpServer().Listen("127.0.0.1").Text(),
            "listen tcp: address 127.0.0.1: missing port in address");
}

TEST(HttpServerTest, ShutdownWaitsForRequestsInProgress) {
  Gate entered;
  HttpServer srv;
  srv.Handle("/slow", [&](const Request&, Response& w) {
    entered.Open();
    std::this_thread::sleep_for(300ms);
    w.body = "done";
  });
  ASSERT_FALSE(srv.Listen("127.0.0.1:0"));
  std::string addr = srv.Addr();
  RawConn idle(addr);
  idle.Send(get("/nope"));
  ASSERT_THAT(idle.ReadResponse(), StartsWith("HTTP/1.1 404"));
  RawConn busy(addr);
  busy.Send(get("/slow"));
  ASSERT_TRUE(entered.WaitFor(5s));

  auto [ctx, cancel] = Context::Background().WithTimeout(10s);
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(srv.Shutdown(ctx));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // The request in progress got its whole answer, then the connection closed.
  std::string resp = busy.ReadResponse();
  EXPECT_THAT(resp, HasSubstr("\r\nConnection: close\r\n"));
  EXPECT_THAT(resp, ::testing::EndsWith("\r\n\r\ndone"));
  EXPECT_TRUE(busy.WaitClosed());
  EXPECT_TRUE(idle.WaitClosed());
  RawConn late(addr);
  EXPECT_FALSE(late.Connected());
  cancel();
}

TEST(HttpServerTest, ShutdownGivesUpAtTheDeadline) {
  Gate entered, release;
  HttpServer srv;
  srv.Handle("/stuck", [&](const Request&, Response& w) {
    entered.Open();
    release.WaitFor(10s);
    w.body = "late";
  });
  ASSERT_FALSE(srv.Listen("127.0.0.1:0"));
  RawConn busy(srv.Addr());
  busy.Send(get("/stuck"));
  ASSERT_TRUE(entered.WaitFor(5s));

  auto [ctx, cancel] = Context::Background().WithTimeout(200ms);
  Error err = srv.Shutdown(ctx);
  EXPECT_EQ(err.Text(), "context deadline exceeded");
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded()));
  // The connection left over is cut.
  EXPECT_TRUE(busy.WaitClosed());
  EXPECT_EQ(busy.Pending(), "");
  release.Open();
  cancel();
}

TEST(HttpServerTest, QueryFollowsGoParseQuery) {
  Request r;
  r.raw_query = "a=1&b=x+y%21&a=2&bad=%zz&semi=1;x=2&empty=&flag";
  struct Case {
    std::string name, want;
  } cases[] = {
      {"a", "1"}, {"b", "x y!"}, {"bad", ""},  {"semi", ""},
      {"x", ""},  {"empty", ""}, {"flag", ""}, {"missing", ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(r.Query(tc.name), tc.want) << tc.name;
}

}  // namespace
}  // namespace tamo::net
