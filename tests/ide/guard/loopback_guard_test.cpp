#include "ide/guard/loopback_guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/http_client.h"
#include "net/http_server.h"
#include "net/raw_client.h"

namespace tamo::ide {
namespace {

TEST(LoopbackGuard, HostAndOriginRules) {
  for (const char* host :
       {"127.0.0.1", "127.0.0.1:9877", "localhost", "LocalHost:80", "[::1]", "[::1]:9877"}) {
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  }
  for (const char* host :
       {"", "evil.example", "evil.example:9877", "127.0.0.1.evil.example", "localhost.evil.example",
        "127.0.0.1:", "127.0.0.1:9877x", "[::1]x", "127.0.0.2", "0.0.0.0:9877", "::1"}) {
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
  }
  std::vector<std::string> extra{"tamo://app"};
  for (const char* o : {"http://localhost", "http://localhost:4200", "http://127.0.0.1:9877",
                        "tamo://app", "TAMO://APP"}) {
    EXPECT_TRUE(IsAllowedOrigin(o, extra)) << o;
  }
  for (const char* o :
       {"null", "", "https://localhost", "http://evil.example", "http://localhost.evil.example",
        "http://127.0.0.1.evil.example:80", "tamo://app.evil", "http://[::1]:9877", "file://"}) {
    EXPECT_FALSE(IsAllowedOrigin(o, extra)) << o;
  }
  EXPECT_FALSE(IsAllowedOrigin("tamo://app", {}));
}

TEST(LoopbackGuard, RefusesBeforeAnyRouteRuns) {
  net::HttpServer server;
  int runs = 0;
  server.SetGuard(LoopbackGuard({"tamo://app"}));
  server.Handle("/x", [&](const net::Request&, net::Response& resp) {
    ++runs;
    resp.body = "ran";
  });
  ASSERT_FALSE(server.Listen("127.0.0.1:0"));
  net::HttpClient client;
  auto get = [&](std::string path, std::vector<std::pair<std::string, std::string>> headers) {
    net::ClientRequest req{"GET", "http://" + server.Addr() + path, {}, ""};
    for (auto& [k, v] : headers) req.headers.Set(k, v);
    auto r = client.Do(Context::Background(), req);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : net::ClientResponse{};
  };
  auto refused = get("/x", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "forbidden\n");
  EXPECT_EQ(refused.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(refused.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(get("/nowhere", {{"Host", "attacker.example"}}).status, 403);  // unrouted paths too
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(get("/x", {}).body, "ran");
  EXPECT_EQ(get("/x", {{"Origin", "tamo://app"}}).body, "ran");
  EXPECT_EQ(runs, 2);

  // HTTP/1.0 without a Host passes on its Origin alone; an empty Host is still a
  // host that is not the loopback.
  auto raw = [&](const std::string& request) {
    net::testing::RawConn c(server.Addr());
    c.Send(request);
    return c.ReadResponse();
  };
  EXPECT_THAT(raw("GET /x HTTP/1.0\r\n\r\n"), ::testing::EndsWith("\r\n\r\nran"));
  EXPECT_THAT(raw("GET /x HTTP/1.0\r\nOrigin: http://evil.example\r\n\r\n"),
              ::testing::StartsWith("HTTP/1.0 403 "));
  EXPECT_THAT(raw("GET /x HTTP/1.1\r\nHost:\r\n\r\n"), ::testing::StartsWith("HTTP/1.1 403 "));
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace tamo::ide
