#include "ide/tool_server/mcp_endpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ide/guard/loopback_guard.h"
#include "net/http_client.h"
#include "net/http_server.h"

namespace tamo::ide::tools {
namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

Registry testTools() {
  Registry reg;
  reg.Add({"echo",
           "Echo the text",
           {{"text", Type::String, "What to say", true}, {"times", Type::Integer, "How often"}},
           [](const Args& a) {
             json::Object o;
             if (a.Str("text") == "fail") {
               o["error"] = "asked to fail";
               return o;
             }
             o["said"] = a.Str("text");
             return o;
           }});
  reg.Add({"shot",
           "Take a picture",
           {},
           [](const Args&) {
             json::Object o;
             o["data"] = "data:image/png;base64,iVBORw0KGgo=";
             return o;
           },
           "data"});
  return reg;
}

const HeaderList kMcp = {{"Content-Type", "application/json"},
                         {"Accept", "application/json, text/event-stream"}};

HeaderList with(HeaderList h, HeaderList more) {
  for (auto& kv : more) h.push_back(std::move(kv));
  return h;
}

// A stateless request's body and headers.
std::pair<std::string, HeaderList> stateless(std::string method, std::string params = "",
                                             std::string version = "2026-07-28") {
  std::string meta = R"("_meta":{"io.modelcontextprotocol/protocolVersion":")" + version +
                     R"(","io.modelcontextprotocol/clientCapabilities":{}})";
  std::string body = R"({"jsonrpc":"2.0","id":7,"method":")" + method + R"(","params":{)" +
                     (params.empty() ? "" : params + ",") + meta + "}}";
  return {body, with(kMcp, {{"MCP-Protocol-Version", version}, {"Mcp-Method", method}})};
}

class Endpoint : public ::testing::Test {
 public:
  void SetUp() override {
    server.SetGuard(LoopbackGuard());
    server.Handle("/mcp", [this](const net::Request& req, net::Response& resp) {
      resp.headers.Set("X-Route", "mcp");
      if (!endpoint.Serve(req, resp)) resp.body = "rest\n";
    });
    ASSERT_FALSE(server.Listen("127.0.0.1:0"));
  }

  net::ClientResponse send(const std::string& method, const std::string& body,
                           const HeaderList& headers = kMcp) {
    net::ClientRequest req{method, "http://" + server.Addr() + "/mcp", {}, body};
    for (const auto& [k, v] : headers) req.headers.Add(k, v);
    auto r = client.Do(Context::Background(), req);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : net::ClientResponse{};
  }
  net::ClientResponse post(const std::string& body, const HeaderList& headers = kMcp) {
    return send("POST", body, headers);
  }

  Registry tools = testTools();
  McpEndpoint endpoint{tools, {"tamo-ide", "0.1.0", "Test tools."}};
  net::HttpServer server;
  net::HttpClient client;
};

struct Case {
  const char* what;
  std::string body;
  HeaderList headers;
  int status;
  std::string reply;  // the exact body (a line), "" for none
};

void run(Endpoint& e, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = e.post(c.body, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply.empty() ? "" : c.reply + "\n");
    EXPECT_EQ(r.headers.Get("X-Route"), "mcp");  // the route's own headers stay
    EXPECT_FALSE(r.headers.Has("Mcp-Session-Id"));
    if (!c.reply.empty() && c.reply != "rest") {
      EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    }
  }
}

TEST_F(Endpoint, HandshakeRevisions) {
  const std::string caps =
      R"("capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"tamo-ide",)"
      R"("version":"0.1.0"},"instructions":"Test tools.")";
  auto init = [](const char* v) {
    return std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{)") +
           R"("protocolVersion":")" + v + R"(","capabilities":{},"clientInfo":{"name":"t",)" +
           R"("version":"1"}}})";
  };
  run(*this,
      {
          {"initialize 2025-06-18", init("2025-06-18"), kMcp, 200,
           R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18",)" + caps + "}}"},
          {"initialize 2025-11-25", init("2025-11-25"), kMcp, 200,
           R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25",)" + caps + "}}"},
          {"an older revision gets the newest", init("2024-11-05"), kMcp, 200,
           R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25",)" + caps + "}}"},
          {"initialized", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", kMcp, 202,
           ""},
          {"any notification",
           R"({"jsonrpc":"2.0","method":"notifications/cancelled",)"
           R"("params":{"requestId":3}})",
           with(kMcp, {{"MCP-Protocol-Version", "2025-06-18"}}), 202, ""},
          {"a response from the client", R"({"jsonrpc":"2.0","id":"s1","result":{}})", kMcp, 202,
           ""},
          {"ping", R"({"jsonrpc":"2.0","id":"p","method":"ping"})",
           with(kMcp, {{"MCP-Protocol-Version", "2025-11-25"}}), 200,
           R"({"jsonrpc":"2.0","id":"p","result":{}})"},
          {"tools/list", R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})", kMcp, 200,
           R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"echo","description":)"
           R"("Echo the text","inputSchema":{"$schema":"https://json-schema.org/draft/2020-12/)"
           R"(schema","type":"object","properties":{"text":{"type":"string","description":)"
           R"("What to say"},"times":{"type":"integer","description":"How often"}},)"
           R"("required":["text"],"additionalProperties":false}},{"name":"shot","description":)"
           R"("Take a picture","inputSchema":{"$schema":"https://json-schema.org/draft/2020-12/)"
           R"(schema","type":"object","properties":{},"additionalProperties":false}}]}})"},
      });
}

TEST_F(Endpoint, ToolCalls) {
  auto callBody = [](std::string params) {
    return R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":)" + params + "}";
  };
  run(*this,
      {
          {"success", callBody(R"({"name":"echo","arguments":{"text":"hi <b>"}})"), kMcp, 200,
           R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":)"
           R"("{\"said\":\"hi \\u003cb\\u003e\"}"}],"structuredContent":)"
           R"({"said":"hi \u003cb\u003e"},"isError":false}})"},
          {"the tool's failure", callBody(R"({"name":"echo","arguments":{"text":"fail"}})"), kMcp,
           200,
           R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":)"
           R"("{\"error\":\"asked to fail\"}"}],"structuredContent":{"error":"asked to fail"},)"
           R"("isError":true}})"},
          {"a screenshot is an image", callBody(R"({"name":"shot"})"), kMcp, 200,
           R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"image","data":)"
           R"("iVBORw0KGgo=","mimeType":"image/png"}],"structuredContent":{"data":)"
           R"("data:image/png;base64,iVBORw0KGgo="},"isError":false}})"},
          {"unknown tool", callBody(R"({"name":"nope","arguments":{}})"), kMcp, 200,
           R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"unknown tool \"nope\""}})"},
          {"no name", callBody(R"({"arguments":{}})"), kMcp, 200,
           R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":)"
           R"j("tools/call needs a tool name (params.name)"}})j"},
          {"wrong type", callBody(R"({"name":"echo","arguments":{"text":"a","times":1.5}})"), kMcp,
           200,
           R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"invalid arguments for )"
           R"(tool \"echo\": parameter \"times\" must be an integer"}})"},
          {"missing required", callBody(R"({"name":"echo"})"), kMcp, 200,
           R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"invalid arguments for )"
           R"(tool \"echo\": missing required parameter \"text\""}})"},
          {"unknown parameter", callBody(R"({"name":"echo","arguments":{"text":"a","x":1}})"), kMcp,
           200,
           R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"invalid arguments for )"
           R"(tool \"echo\": unknown parameter \"x\""}})"},
          {"arguments not an object", callBody(R"({"name":"echo","arguments":[1]})"), kMcp, 200,
           R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"invalid arguments for )"
           R"(tool \"echo\": arguments must be an object"}})"},
      });
}

TEST_F(Endpoint, JsonRpcErrors) {
  run(*this,
      {
          {"parse error", "{\"jsonrpc\":", kMcp, 400,
           R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: )"
           R"(the body is not one JSON value"}})"},
          {"wrong jsonrpc", R"({"jsonrpc":"1.0","id":1,"method":"ping"})", kMcp, 400,
           R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"jsonrpc must be \"2.0\""}})"},
          {"null id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", kMcp, 400,
           R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":)"
           R"("id must be a string or an integer"}})"},
          {"method not a string", R"({"jsonrpc":"2.0","id":1,"method":5})", kMcp, 400,
           R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"method must be a string"}})"},
          {"no method", R"({"jsonrpc":"2.0","id":1})", kMcp, 400,
           R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"a request needs a method"}})"},
          {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", kMcp, 400,
           R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":)"
           R"("batches of messages are not supported"}})"},
          {"unknown method", R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})", kMcp, 200,
           R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":)"
           R"("method not found: resources/list"}})"},
          {"params not an object", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[1]})", kMcp,
           200,
           R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"params must be an object"}})"},
      });
}

TEST_F(Endpoint, HttpRefusalsAndWhatIsNotMcp) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  run(*this,
      {
          {"not JSON",
           ping,
           {{"Content-Type", "text/plain"}},
           415,
           R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":)"
           R"("Content-Type must be application/json"}})"},
          {"no Content-Type",
           ping,
           {},
           415,
           R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":)"
           R"("Content-Type must be application/json"}})"},
          {"JSON ruled out",
           ping,
           {{"Content-Type", "application/json"}, {"Accept", "text/html"}},
           406,
           R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":)"
           R"("the Accept header must allow application/json replies"}})"},
          {"JSON at q=0",
           ping,
           {{"Content-Type", "application/json; charset=utf-8"},
            {"Accept", "application/json;q=0, text/event-stream"}},
           406,
           R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":)"
           R"("the Accept header must allow application/json replies"}})"},
          {"any type",
           ping,
           {{"Content-Type", "Application/JSON"}, {"Accept", "*/*"}},
           200,
           R"({"jsonrpc":"2.0","id":1,"result":{}})"},
          {"too large",
           R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")" +
               std::string(1 << 20, 'a') + "\"}}",
           kMcp, 413,
           R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":)"
           R"("message larger than 1048576 bytes"}})"},
          {"unsupported revision header", ping,
           with(kMcp, {{"MCP-Protocol-Version", "2025-03-26"}}), 400,
           R"({"jsonrpc":"2.0","id":1,"error":{"code":-32022,"message":"Unsupported protocol )"
           R"(version","data":{"supported":["2026-07-28","2025-11-25","2025-06-18"],)"
           R"("requested":"2025-03-26"}}})"},
          // Plain REST callers keep the server description.
          {"empty body", "", {}, 200, "rest"},
          {"an object that is not JSON-RPC", R"({"tool":"x"})", kMcp, 200, "rest"},
          {"not JSON, no MCP headers", "hello", {{"Content-Type", "text/plain"}}, 200, "rest"},
      });
  struct Get {
    const char* accept;
    int status;
  } gets[] = {{"text/event-stream", 405},
              {"text/event-stream, application/json", 200},
              {"", 200},
              {"text/html,*/*", 200}};
  for (const auto& g : gets) {
    SCOPED_TRACE(g.accept);
    auto r = send("GET", "", *g.accept ? HeaderList{{"Accept", g.accept}} : HeaderList{});
    EXPECT_EQ(r.status, g.status);
    if (g.status == 405) {
      EXPECT_EQ(r.headers.Get("Allow"), "POST");
    } else {
      EXPECT_EQ(r.body, "rest\n");
    }
  }
  // The loopback guard answers before the endpoint does.
  auto evil = post(ping, with(kMcp, {{"Origin", "http://evil.example"}}));
  EXPECT_EQ(evil.status, 403);
  EXPECT_EQ(evil.body, "forbidden\n");
  EXPECT_EQ(post(ping, with(kMcp, {{"Host", "evil.example"}})).status, 403);
  EXPECT_EQ(post(ping, with(kMcp, {{"Origin", "http://localhost:5173"}})).status, 200);
}

TEST_F(Endpoint, StatelessRevision) {
  auto [discover, dh] = stateless("server/discover");
  const std::string info =
      R"("resultType":"complete","_meta":{"io.modelcontextprotocol/serverInfo":)"
      R"({"name":"tamo-ide","version":"0.1.0"}})";
  run(*this, {{"server/discover", discover, dh, 200,
               R"({"jsonrpc":"2.0","id":7,"result":{"supportedVersions":["2026-07-28",)"
               R"("2025-11-25","2025-06-18"],"capabilities":{"tools":{"listChanged":false}},)"
               R"("instructions":"Test tools.","ttlMs":0,"cacheScope":"public",)" +
                   info + "}}"}});

  auto [list, lh] = stateless("tools/list");
  auto r = post(list, lh);
  EXPECT_EQ(r.status, 200);
  auto v = json::Parse(r.body);
  ASSERT_TRUE(v) << r.body;
  const auto& result = v->at("result").as_object();
  EXPECT_EQ(result.at("tools").as_array().size(), tools.All().size());
  EXPECT_EQ(result.at("resultType"), "complete");
  EXPECT_EQ(result.at("cacheScope"), "public");

  auto [call, ch] = stateless("tools/call", R"("name":"echo","arguments":{"text":"hi"})");
  auto named = with(ch, {{"Mcp-Name", "echo"}});
  auto encoded = with(ch, {{"Mcp-Name", "=?base64?ZWNobw==?="}});
  const std::string said =
      R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":)"
      R"("{\"said\":\"hi\"}"}],"structuredContent":{"said":"hi"},"isError":false,)" +
      info + "}}";
  auto [ping, ph] = stateless("ping");
  auto [future, fh] = stateless("tools/list", "", "2027-01-01");
  std::string noCaps = list;
  noCaps.replace(noCaps.find(R"(,"io.modelcontextprotocol/clientCapabilities":{})"),
                 std::string(R"(,"io.modelcontextprotocol/clientCapabilities":{})").size(), "");
  auto without = [](HeaderList h, const std::string& name) {
    std::erase_if(h, [&](const auto& kv) { return kv.first == name; });
    return h;
  };
  run(*this,
      {
          {"tools/call", call, named, 200, said},
          {"an encoded Mcp-Name", call, encoded, 200, said},
          {"no Mcp-Name", call, ch, 400,
           R"({"jsonrpc":"2.0","id":7,"error":{"code":-32020,"message":)"
           R"("Header mismatch: the Mcp-Name header is missing"}})"},
          {"Mcp-Name differs", call, with(ch, {{"Mcp-Name", "shot"}}), 400,
           R"({"jsonrpc":"2.0","id":7,"error":{"code":-32020,"message":"Header mismatch: )"
           R"(Mcp-Name header \"shot\" does not match body value \"echo\""}})"},
          {"Mcp-Method differs", list,
           with(without(lh, "Mcp-Method"), {{"Mcp-Method", "tools/call"}}), 400,
           R"({"jsonrpc":"2.0","id":7,"error":{"code":-32020,"message":"Header mismatch: )"
           R"(Mcp-Method header \"tools/call\" does not match body value \"tools/list\""}})"},
          {"no version header", list, without(lh, "MCP-Protocol-Version"), 400,
           R"({"jsonrpc":"2.0","id":7,"error":{"code":-32020,"message":)"
           R"("Header mismatch: the MCP-Protocol-Version header is missing"}})"},
          {"header names another revision", list,
           with(without(lh, "MCP-Protocol-Version"), {{"MCP-Protocol-Version", "2025-11-25"}}), 400,
           R"({"jsonrpc":"2.0","id":7,"error":{"code":-32020,"message":"Header mismatch: )"
           R"(MCP-Protocol-Version header \"2025-11-25\" does not match body value )"
           R"(\"2026-07-28\""}})"},
          {"unknown revision", future,
           with(without(fh, "MCP-Protocol-Version"), {{"MCP-Protocol-Version", "2026-07-28"}}), 400,
           R"({"jsonrpc":"2.0","id":7,"error":{"code":-32022,"message":"Unsupported protocol )"
           R"(version","data":{"supported":["2026-07-28","2025-11-25","2025-06-18"],)"
           R"("requested":"2027-01-01"}}})"},
          {"no client capabilities", noCaps, lh, 400,
           R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"params._meta must )"
           R"j(carry \"io.modelcontextprotocol/clientCapabilities\" (an object)"}})j"},
          {"no _meta under the stateless header",
           R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})", lh, 400,
           R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"params._meta must )"
           R"(carry \"io.modelcontextprotocol/protocolVersion\""}})"},
          {"ping is gone", ping, ph, 404,
           R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"method not found: ping"}})"},
      });
}

}  // namespace
}  // namespace tamo::ide::tools
