// Starts the real desktop program under Xvfb, with a tray host so that the
// tray icon docks and takes real clicks, and drives it as an agent and a user
// would: through the tool server on 127.0.0.1:9877 and through the tray.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/json.h"
#include "desktop_fixture.h"
#include "support/eventually.h"

namespace tamo {
namespace {

using tamo::testing::Eventually;

using namespace desktop_test;

std::string expectedCatalogue() {
  const char* tools[][2] = {
      {"webview_list", "List windows"},
      {"webview_eval", "Execute JavaScript"},
      {"webview_console", "Get console messages"},
      {"webview_console_clear", "Clear console buffer"},
      {"webview_click", "Click element"},
      {"webview_type", "Type into element"},
      {"webview_query", "Query DOM elements"},
      {"webview_navigate", "Navigate to URL"},
      {"webview_source", "Get page source"},
      {"webview_url", "Get current page URL"},
      {"webview_title", "Get current page title"},
      {"webview_screenshot", "Capture page as base64 PNG"},
      {"webview_screenshot_element", "Capture specific element as PNG"},
      {"webview_scroll", "Scroll to element or position"},
      {"webview_hover", "Hover over element"},
      {"webview_select", "Select option in dropdown"},
      {"webview_check", "Check/uncheck checkbox or radio"},
      {"webview_element_info", "Get detailed info about element"},
      {"webview_computed_style", "Get computed styles for element"},
      {"webview_highlight", "Visually highlight element"},
      {"webview_dom_tree", "Get DOM tree structure"},
      {"webview_errors", "Get captured error messages"},
      {"webview_performance", "Get performance metrics"},
      {"webview_resources", "List loaded resources"},
      {"webview_network", "Get network requests log"},
      {"webview_network_clear", "Clear network request log"},
      {"webview_network_inject", "Inject network interceptor for detailed logging"},
      {"webview_pdf", "Export page as PDF (base64 data URI)"},
      {"webview_print", "Open print dialog for window"},
      {"webview_snapshot",
       "Accessibility snapshot of the page: roles, names, values, states, and a ref for each "
       "element that can be acted on, which the element tools take instead of a selector"},
      {"webview_wait_for",
       "Wait for a selector to match (or, with gone, to match nothing) or a text to be shown "
       "(or hidden)"},
      {"brain_remember", "Store a memory in Mnemra (content, type, project, agent_id, tags)"},
      {"brain_recall", "Semantic search in Mnemra (query, top_k, project, type, agent_id)"},
      {"brain_forget", "Remove a memory by ID"},
      {"brain_ensure_collection", "Ensure the Qdrant vector collection exists"},
  };
  std::string s = "{\"tools\":[";
  for (size_t i = 0; i < std::size(tools); ++i) {
    if (i) s += ",";
    s += std::string("{\"description\":\"") + tools[i][1] + "\",\"name\":\"" + tools[i][0] + "\"}";
  }
  return s + "]}\n";
}

TEST(DesktopE2E, ToolServerDrivesTheRealWebViewAndTrayQuitEndsTheProcess) {
#ifdef __SANITIZE_THREAD__
  // Qt and its web engine are not built with ThreadSanitizer: their own threads
  // would only give false reports.
  GTEST_SKIP() << "the desktop end-to-end test does not run under ThreadSanitizer";
#endif
  Desktop d;
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.WaitLog("MCP HTTP server listening on 127.0.0.1:9877")) << d.Log();
  ASSERT_TRUE(d.WaitHealthy()) << d.Log();
  EXPECT_TRUE(d.WaitLog("Starting Tamo IDE...", 1s));
  EXPECT_TRUE(d.WaitLog("MCP Bridge started on port 9877", 1s));

  // Byte for byte, as an agent reads them.
  auto mcp = d.Http("GET", "/mcp");
  EXPECT_EQ(mcp.body,
            "{\"capabilities\":{\"websocket\":\"ws://localhost:9877/ws\",\"webview\":true},"
            "\"name\":\"tamo-ide\",\"version\":\"0.1.0\"}\n");
  EXPECT_EQ(d.Http("GET", "/health").body, "{\"mcp\":true,\"status\":\"ok\",\"webview\":true}\n");
  EXPECT_EQ(d.Http("GET", "/mcp/tools").body, expectedCatalogue());

  EXPECT_EQ(d.Call("webview_list"),
            "{\"windows\":[{\"name\":\"tray-panel\",\"title\":\"Tamo IDE\",\"width\":380,"
            "\"height\":480}]}\n");
  EXPECT_EQ(d.Call("webview_url"), "{\"url\":\"tamo://app/tray\"}\n");
  EXPECT_EQ(d.Call("webview_click", params({{"window", "x"}, {"selector", "#b"}})),
            "{\"error\":\"window \\\"x\\\" not found\"}\n");

  // The panel shows the embedded page, whose script reaches GreetService
  // through the shell's binding (once the page has loaded).
  bool loaded = false;
  for (int i = 0; i < 100 && !loaded; ++i) {
    d.Call("webview_eval", params({{"code", "if(window.tamo)console.log('tamo ready')"}}));
    loaded = d.WaitConsole("tamo ready", 100ms);
  }
  ASSERT_TRUE(loaded) << d.Call("webview_console");
  EXPECT_EQ(d.Call("webview_eval",
                   params({{"code",
                            "window.tamo.services.GreetService.Greet('e2e').then(function(r){"
                            "console.log('greet: '+r+' on '+document.title+' '+"
                            "document.getElementById('app').textContent)});'started'"}})),
            "{\"result\":\"\\\"started\\\"\"}\n");
  EXPECT_TRUE(d.WaitConsole("greet: Hello e2e! on Tamo IDE Loading..."))
      << d.Call("webview_console");

  // Console capture was injected into the panel at start-up: calls are recorded
  // page-side, arguments joined as an array join does (null as empty text).
  bool captured = false;
  for (int i = 0; i < 100 && !captured; ++i) {
    d.Call("webview_eval",
           params({{"code", "if(window.__consoleCaptured)console.log('captured')"}}));
    captured = d.WaitConsole("captured", 100ms);
  }
  ASSERT_TRUE(captured);
  d.Call(
      "webview_eval",
      params({{"code",
               "console.warn('w1',null,2);console.info('last:'+JSON.stringify("
               "window.__consoleLog.slice(-1).map(function(e){return e.level+'|'+e.message})))"}}));
  EXPECT_TRUE(d.WaitConsole(R"(last:[\"warn|w1  2\"])")) << d.Call("webview_console");

  // A click on the tray icon shows the panel next to it; another hides it.
  auto icon = d.TrayIcon();
  ASSERT_TRUE(icon) << "the tray icon did not dock";
  EXPECT_FALSE(d.PanelVisible());
  d.Click(icon->x + icon->w / 2, icon->y + icon->h / 2, 1);
  EXPECT_TRUE(Eventually([&] { return d.PanelVisible(); }, 5s));
  d.Click(icon->x + icon->w / 2, icon->y + icon->h / 2, 1);
  EXPECT_TRUE(Eventually([&] { return !d.PanelVisible(); }, 5s));

  // Drive a page of the test's own server.
  ASSERT_EQ(
      d.Call("webview_navigate", params({{"url", json::Value(std::string_view(d.PageURL()))}})),
      "{\"success\":true}\n");
  ASSERT_TRUE(d.reports.WaitFor("loaded")) << d.reports.All();

  const char* ok = "{\"success\":true}\n";
  EXPECT_EQ(
      d.Call("webview_click", params({{"selector", R"(button[data-label="say \"hi\" <now>"])"}})),
      ok);
  EXPECT_TRUE(d.reports.WaitFor("click")) << d.reports.All();
  EXPECT_EQ(d.Call("webview_type", params({{"selector", "#t"}, {"text", "he said \"yo\" <b>&\\"}})),
            ok);
  EXPECT_TRUE(d.reports.WaitFor("type:he said \"yo\" <b>&\\")) << d.reports.All();
  EXPECT_EQ(d.Call("webview_select", params({{"selector", "#s"}, {"value", "b\"2"}})), ok);
  EXPECT_TRUE(d.reports.WaitFor("select:b\"2")) << d.reports.All();
  EXPECT_EQ(d.Call("webview_check", params({{"selector", "#c"}, {"checked", true}})), ok);
  EXPECT_TRUE(d.reports.WaitFor("check:true")) << d.reports.All();
  EXPECT_EQ(d.Call("webview_scroll", params({{"selector", "#box"}, {"x", 0}, {"y", 321.9}})), ok);
  EXPECT_EQ(
      d.Call("webview_eval",
             params({{"code", "report('scroll:'+document.getElementById('box').scrollTop)"}})),
      "{\"result\":\"null\"}\n");
  EXPECT_TRUE(d.reports.WaitFor("scroll:321")) << d.reports.All();

  // The fetch interceptor installs once however often it is injected.
  EXPECT_EQ(d.Call("webview_network_inject"), ok);
  EXPECT_EQ(d.Call("webview_network_inject"), ok);
  d.Call("webview_eval",
         params({{"code",
                  "fetch('/report?e=net').then(function(){report('netlog:'+"
                  "window.__networkLog.length+':'+window.__networkLog[0].status+':'+"
                  "window.__networkLog[0].url)})"}}));
  EXPECT_TRUE(d.reports.WaitFor("netlog:1:200:/report?e=net")) << d.reports.All();

  // The page's console lines, as the engine reported them.
  std::string console = d.Call("webview_console");
  EXPECT_NE(console.find(R"("level":"log","message":"page loaded 42")"), std::string::npos)
      << console;
  EXPECT_NE(console.find(R"("level":"warn","message":"page warning")"), std::string::npos)
      << console;

  // Requests from a web page elsewhere (a foreign Origin, or a rebound Host) are
  // refused before they run anything.
  json::Object evil;
  evil["tool"] = "webview_eval";
  evil["params"] = params({{"code", "report('evil')"}});
  for (auto header : {std::pair<std::string, std::string>{"Origin", "http://evil.example"},
                      {"Host", "evil.example:9877"}}) {
    auto r = d.Http("POST", "/mcp/call", json::Write(evil), {header});
    EXPECT_EQ(r.status, 403) << header.first;
    EXPECT_EQ(r.body, "forbidden\n");
  }
  auto ws = d.Http("GET", "/ws", "",
                   {{"Origin", "http://evil.example"},
                    {"Connection", "Upgrade"},
                    {"Upgrade", "websocket"},
                    {"Sec-WebSocket-Version", "13"},
                    {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
  EXPECT_EQ(ws.status, 403);
  d.Call("webview_eval", params({{"code", "report('after')"}}));
  EXPECT_TRUE(d.reports.WaitFor("after")) << d.reports.All();
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(d.reports.Has("evil"));

  // "Quit" in the tray menu ends the run and the process with status 0.
  ASSERT_TRUE(d.QuitFromTray());
  int status = d.App().Wait(15s);
  ASSERT_NE(status, -1) << "still running after Quit";
  EXPECT_EQ(status, 0) << d.Log();
}

TEST(DesktopE2E, TakenPortLeavesTheAppRunning) {
#ifdef __SANITIZE_THREAD__
  // Qt and its web engine are not built with ThreadSanitizer: their own threads
  // would only give false reports.
  GTEST_SKIP() << "the desktop end-to-end test does not run under ThreadSanitizer";
#endif
  Desktop d(/*hold_port=*/true);
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(
      d.WaitLog("MCP HTTP server error: listen tcp 127.0.0.1:9877: bind: address already "
                "in use"))
      << d.Log();
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(d.App().Running());
  // The tray still opens the panel.
  auto icon = d.TrayIcon();
  ASSERT_TRUE(icon);
  d.Click(icon->x + icon->w / 2, icon->y + icon->h / 2, 1);
  EXPECT_TRUE(Eventually([&] { return d.PanelVisible(); }, 5s));
  ASSERT_TRUE(d.QuitFromTray());
  int status = d.App().Wait(15s);
  ASSERT_NE(status, -1);
  EXPECT_EQ(status, 0) << d.Log();
}

// The official MCP TypeScript client, pointed at nothing but the URL, reads a
// page's console through the tool server.
TEST(DesktopE2E, StandardMcpClientDrivesTheWebView) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "the desktop end-to-end test does not run under ThreadSanitizer";
#endif
  ASSERT_TRUE(fs::exists(TAMO_NODE)) << "Node.js is missing: run scripts/setup.sh";
  ASSERT_TRUE(fs::exists(fs::path(TAMO_MCP_CLIENT) / "node_modules" / "@modelcontextprotocol"))
      << "the MCP client is not installed: run npm ci in " << TAMO_MCP_CLIENT;
  Desktop d;
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.WaitLog("MCP HTTP server listening on 127.0.0.1:9877")) << d.Log();
  ASSERT_TRUE(d.WaitHealthy()) << d.Log();

  Program client({TAMO_NODE, std::string(TAMO_MCP_CLIENT) + "/client.mjs", "desktop",
                  "http://127.0.0.1:9877/mcp"},
                 {}, childOptions());
  ASSERT_TRUE(client.Started());
  int status = client.Wait(60s);
  std::string output = client.Output();
  ASSERT_NE(status, -1) << "the client did not finish: " << output;
  EXPECT_EQ(status, 0) << output << d.Log();
  EXPECT_NE(output.find("ok: closed"), std::string::npos) << output;
}

}  // namespace
}  // namespace tamo
