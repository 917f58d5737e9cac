#include "ide/mcp_bridge/mcp_bridge.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/plain_log.h"
#include "ide/mcp_bridge/greetservice.h"
#include "net/http_client.h"
#include "shell/bindings.h"
#include "support/eventually.h"
#include "support/fake_shell/fake_shell.h"

namespace tamo::ide {
namespace {

using tamo::testing::Eventually;
using namespace std::chrono_literals;

using shell::fake::FakeApplication;

// Collects the plain log's lines for the test's duration.
class LogCapture {
 public:
  LogCapture() {
    SetPlainLogSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { SetPlainLogSink({}); }
  // Whether a line so far contains `text`.
  bool Has(std::string_view text) {
    std::lock_guard lk(mu_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Waits up to 5 s for a line containing `text`.
  bool WaitFor(std::string_view text) {
    return Eventually([&] { return Has(text); }, 5s);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

struct Reply {
  int status = 0;
  net::Headers headers;
  std::string body;
};

class BridgeServer : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge = NewMCPBridge(9877);
    server = bridge->NewServer();
    ASSERT_FALSE(server->Listen("127.0.0.1:0"));
    base = "http://" + server->Addr();
  }

  Reply send(std::string method, std::string path, std::string body = "",
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    net::ClientRequest req;
    req.method = std::move(method);
    req.url = base + path;
    req.body = std::move(body);
    for (auto& [k, v] : headers) req.headers.Set(k, v);
    auto resp = client.Do(Context::Background(), req);
    EXPECT_TRUE(resp) << resp.error().Text();
    if (!resp) return {};
    return {resp->status, resp->headers, resp->body};
  }
  Reply call(std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return send("POST", "/mcp/call", std::move(body), std::move(headers));
  }

  std::shared_ptr<MCPBridge> bridge;
  std::unique_ptr<net::HttpServer> server;
  net::HttpClient client;
  std::string base;
};

TEST_F(BridgeServer, DescriptionCatalogueAndHealthBytes) {
  for (const char* method : {"GET", "POST"}) {
    Reply r = send(method, "/mcp");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body,
              "{\"capabilities\":{\"websocket\":\"ws://localhost:9877/ws\",\"webview\":true},"
              "\"name\":\"tamo-ide\",\"version\":\"0.1.0\"}\n");
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), "http://localhost");
  }
  Reply h = send("GET", "/health");
  EXPECT_EQ(h.body, "{\"mcp\":true,\"status\":\"ok\",\"webview\":true}\n");
  EXPECT_EQ(h.headers.Get("Content-Type"), "application/json");
  EXPECT_FALSE(h.headers.Has("Access-Control-Allow-Origin"));

  Reply t = send("POST", "/mcp/tools");
  EXPECT_EQ(t.status, 200);
  EXPECT_EQ(t.headers.Get("Access-Control-Allow-Origin"), "http://localhost");
  auto v = json::Parse(t.body);
  ASSERT_TRUE(v);
  const auto& tools = v->as_object().at("tools").as_array();
  ASSERT_EQ(tools.size(), 35u);
  EXPECT_EQ(json::Write(tools[0]), R"({"description":"List windows","name":"webview_list"})");
  EXPECT_EQ(tools[28].at("name").as_string(), "webview_print");
  EXPECT_EQ(tools[29].at("name").as_string(), "webview_snapshot");
  EXPECT_EQ(tools[30].at("name").as_string(), "webview_wait_for");
  EXPECT_EQ(tools[31].at("name").as_string(), "brain_remember");
  EXPECT_EQ(tools[34].at("name").as_string(), "brain_ensure_collection");

  EXPECT_EQ(send("GET", "/mcp/").status, 404);
  EXPECT_EQ(send("GET", "/mcp/").body, "404 page not found\n");

  // The description follows the port the bridge was built with.
  auto other = NewMCPBridge(4321)->NewServer();
  ASSERT_FALSE(other->Listen("127.0.0.1:0"));
  auto r = client.Do(Context::Background(), {"GET", "http://" + other->Addr() + "/mcp", {}, ""});
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("ws://localhost:4321/ws"), std::string::npos);
}

TEST_F(BridgeServer, CallEndpointStatusesAndHeaders) {
  auto expectCors = [](const Reply& r) {
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), "http://localhost");
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Methods"), "POST, OPTIONS");
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Headers"), "Content-Type");
  };
  Reply opt = send("OPTIONS", "/mcp/call");
  EXPECT_EQ(opt.status, 200);
  EXPECT_EQ(opt.body, "");
  EXPECT_EQ(opt.headers.Get("Content-Type"), "application/json");
  expectCors(opt);

  for (const char* method : {"GET", "PUT", "DELETE"}) {
    Reply r = send(method, "/mcp/call");
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.body, "Method not allowed\n");
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
    expectCors(r);
  }

  struct Case {
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"not json", 400, "invalid request body\n"},
      {"", 400, "invalid request body\n"},
      {"[1]", 400, "invalid request body\n"},
      {R"({"tool":1})", 400, "invalid request body\n"},
      {R"({"tool":"webview_list","params":[]})", 400, "invalid request body\n"},
      {R"({"tool":"nope"})", 200, "{\"error\":\"unknown tool\",\"tool\":\"nope\"}\n"},
      {"null", 200, "{\"error\":\"unknown tool\",\"tool\":\"\"}\n"},
      // Keys without regard to case; only the first value of the body counts.
      {R"({"TOOL":"webview_list","Params":null}{"tool":"x"} trailing)", 200,
       "{\"windows\":null}\n"},
      {R"({"tool":"webview_console","params":{"limit":"5"},"extra":1})", 200,
       "{\"messages\":null}\n"},
      {R"({"tool":"webview_click"})", 200, "{\"error\":\"app not initialised\"}\n"},
      {R"({"tool":"brain_nope"})", 200,
       "{\"error\":\"unknown brain tool\",\"tool\":\"brain_nope\"}\n"},
      {R"({"tool":"x<y"})", 200, "{\"error\":\"unknown tool\",\"tool\":\"x\\u003cy\"}\n"},
      {R"({"tool":"webview_list","pad":")" + std::string(1 << 20, 'a') + "\"}", 400,
       "invalid request body\n"},
      // The limit bounds the value that is read, not the bytes after it.
      {R"({"tool":"webview_list"})" + std::string(2 << 20, ' '), 200, "{\"windows\":null}\n"},
      {R"({"tool":"webview_list"} )" + std::string(2 << 20, 'x'), 200, "{\"windows\":null}\n"},
      {std::string((1 << 20) - 2, ' ') + "{}", 200, "{\"error\":\"unknown tool\",\"tool\":\"\"}\n"},
      {std::string((1 << 20) - 1, ' ') + "{}", 400, "invalid request body\n"},
      // Over the server-wide cap, still the call endpoint's own answer.
      {R"({"tool":"webview_list"})" + std::string(16 << 20, ' '), 400, "invalid request body\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    Reply r = call(c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    expectCors(r);
    EXPECT_EQ(r.headers.Get("Content-Type"),
              c.status == 200 ? "application/json" : "text/plain; charset=utf-8");
  }
}

TEST(GreetService, GreetsThroughTheBinding) {
  GreetService greet;
  EXPECT_EQ(greet.Greet("Ada"), "Hello Ada!");
  EXPECT_EQ(greet.Greet(""), "Hello !");
  shell::Bindings bindings;
  bindings.Bind(greet, greet.Methods());
  auto r = bindings.Call("GreetService.Greet", json::Array{"page"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->as_string(), "Hello page!");
  EXPECT_FALSE(bindings.Call("GreetService.Greet", json::Array{1}));
}

class StartedBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    app = std::make_shared<FakeApplication>();
    panel = app->AddWindow("tray-panel");
    // A page where every script completes with true.
    panel->OnEvaluate([](const std::string&) { return std::string("true"); });
    shell::SetCurrentApplication(app);
  }
  void TearDown() override { shell::SetCurrentApplication(nullptr); }

  std::shared_ptr<FakeApplication> app;
  std::shared_ptr<shell::fake::FakeWindow> panel;
};

TEST_F(StartedBridge, StartupWithoutApplicationFailsAndStartsNothing) {
  shell::SetCurrentApplication(nullptr);
  LogCapture logs;
  auto bridge = NewMCPBridge(0);
  Error err = bridge->ServiceStartup(Context::Background(), {});
  EXPECT_EQ(err.Text(), "the window shell's current application reference is unavailable");
  EXPECT_FALSE(bridge->Running());
  // Through the shell, the failure names the service.
  shell::AppOptions opts;
  opts.services = {shell::NewService(std::make_shared<GreetService>()), shell::NewService(bridge)};
  FakeApplication fake(opts);
  EXPECT_EQ(fake.Run().Text(),
            "error starting service MCPBridge: the window shell's current application reference "
            "is unavailable");
}

TEST_F(StartedBridge, StartupAttachesInjectsAndServesGuarded) {
  LogCapture logs;
  auto bridge = NewMCPBridge(0);
  ASSERT_FALSE(bridge->ServiceStartup(Context::Background(), {}));
  EXPECT_TRUE(logs.WaitFor("MCP Bridge started on port 0"));
  EXPECT_TRUE(logs.WaitFor("MCP HTTP server listening on 127.0.0.1:0"));
  ASSERT_TRUE(Eventually([&] { return !bridge->Addr().empty(); }, 3s));
  EXPECT_TRUE(bridge->Running());

  // Console capture reaches the existing window about 500 ms after start.
  ASSERT_TRUE(Eventually([&] { return !panel->Scripts().empty(); }, 3s));
  ASSERT_EQ(panel->Scripts().size(), 1u);
  EXPECT_EQ(panel->Scripts()[0], ConsoleCaptureScript());

  net::HttpClient client;
  auto post = [&](std::string body, std::vector<std::pair<std::string, std::string>> headers) {
    net::ClientRequest req{"POST", "http://" + bridge->Addr() + "/mcp/call", {}, std::move(body)};
    for (auto& [k, v] : headers) req.headers.Set(k, v);
    auto r = client.Do(Context::Background(), req);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : net::ClientResponse{};
  };
  const std::string eval = R"j({"tool":"webview_eval","params":{"code":"mark()"}})j";
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {{}, 200},
      {{{"Origin", "http://localhost:4200"}}, 200},
      {{{"Origin", "tamo://app"}}, 200},
      {{{"Host", "localhost:9877"}}, 200},
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Host", "evil.example:9877"}}, 403},
      {{{"Host", "evil.example"}, {"Origin", "http://localhost"}}, 403},
  };
  size_t ran = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? "no headers" : c.headers[0].second);
    auto r = post(eval, c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(r.body, "forbidden\n");
      EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(r.body, "{\"result\":\"true\"}\n");
      ++ran;
    }
    EXPECT_EQ(panel->Scripts().size(), ran);  // a refused call runs nothing
  }
  // Every route is guarded, the hub's included.
  for (const char* path : {"/ws", "/mcp", "/health", "/nope"}) {
    net::ClientRequest req{"GET", "http://" + bridge->Addr() + path, {}, ""};
    req.headers.Set("Origin", "http://evil.example");
    auto r = client.Do(Context::Background(), req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << path;
  }
  // Console lines from the engine reach webview_console.
  app->EmitConsole({"tray-panel", "warn", "careful"});
  auto r = post(R"({"tool":"webview_console","params":{"level":"warn"}})", {});
  EXPECT_NE(r.body.find(R"("level":"warn","message":"careful","timestamp":")"), std::string::npos)
      << r.body;
}

// Stop ends what the start-up began: the listener is closed and the tasks are
// joined, even the console injection still waiting for a window.
TEST_F(StartedBridge, StopEndsTheServerAndTheTasks) {
  auto empty = std::make_shared<FakeApplication>();
  shell::SetCurrentApplication(empty);
  LogCapture logs;
  auto bridge = NewMCPBridge(0);
  ASSERT_FALSE(bridge->ServiceStartup(Context::Background(), {}));
  ASSERT_TRUE(Eventually([&] { return !bridge->Addr().empty(); }, 3s));
  const std::string addr = bridge->Addr();
  net::HttpClient client;
  ASSERT_TRUE(client.Do(Context::Background(), {"GET", "http://" + addr + "/health", {}, ""}));

  bridge->Stop();
  EXPECT_FALSE(bridge->Running());
  EXPECT_EQ(bridge->Addr(), "");
  EXPECT_FALSE(client.Do(Context::Background(), {"GET", "http://" + addr + "/health", {}, ""}));
  EXPECT_FALSE(logs.Has("MCP Bridge: no windows found after waiting"));
  bridge->Stop();  // a second Stop has nothing left to do
}

TEST_F(StartedBridge, TakenPortIsLoggedAndTheAppGoesOn) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);

  LogCapture logs;
  auto bridge = NewMCPBridge(port);
  ASSERT_FALSE(bridge->ServiceStartup(Context::Background(), {}));
  EXPECT_TRUE(logs.WaitFor("MCP HTTP server error: listen tcp 127.0.0.1:" + std::to_string(port) +
                           ": bind: address already in use"));
  EXPECT_EQ(bridge->Addr(), "");
  // Console capture is injected all the same.
  EXPECT_TRUE(Eventually([&] { return !panel->Scripts().empty(); }, 3s));
  EXPECT_EQ(panel->Scripts().size(), 1u);
  // The webview service stays attached for the rest of the application.
  EXPECT_EQ(json::Write(bridge->executeWebviewTool("webview_click", nullptr)),
            R"({"success":true})");
  close(fd);
}

}  // namespace
}  // namespace tamo::ide
