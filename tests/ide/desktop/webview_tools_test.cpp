#include "ide/webview_tools.h"

#include <gtest/gtest.h>

#include "support/fake_shell/fake_shell.h"

namespace tamo::ide {
namespace {

using shell::fake::FakeApplication;
using shell::fake::FakeWindow;

struct Dispatch : ::testing::Test {
  void SetUp() override {
    svc = std::make_shared<WebviewService>();
    app = std::make_shared<FakeApplication>();
    panel = app->AddWindow("tray-panel");
    svc->SetApp(app);
    brain = [this](std::string_view name, const json::Object& params) {
      brain_calls.push_back(std::string(name) + " " + json::Write(params));
      json::Object o;
      o["tool"] = std::string(name);
      o["error"] = "from brain";
      return o;
    };
    registry = DesktopTools(svc.get(), brain);
  }
  // Runs a call whose params are given as JSON text ("" for none).
  std::string call(std::string_view name, std::string_view params = "") {
    if (params.empty())
      return json::Write(executeWebviewTool(registry, svc.get(), brain, name, nullptr));
    auto v = json::Parse(params);
    EXPECT_TRUE(v && v->is_object()) << params;
    return json::Write(executeWebviewTool(registry, svc.get(), brain, name, &v->as_object()));
  }
  std::string lastScript() const {
    auto s = panel->Scripts();
    return s.empty() ? std::string() : s.back();
  }

  std::shared_ptr<WebviewService> svc;
  std::shared_ptr<FakeApplication> app;
  std::shared_ptr<FakeWindow> panel;
  BrainToolFn brain;
  tools::Registry registry;
  std::vector<std::string> brain_calls;
};

TEST_F(Dispatch, ParameterReadingRules) {
  struct Case {
    std::string tool, params, script;
  } cases[] = {
      {"webview_scroll", R"({"x":-10.7,"y":20.2})", "window.scrollTo(-10,20)"},
      {"webview_scroll", R"({"x":"5","y":true})", "window.scrollTo(0,0)"},
      {"webview_scroll", R"({"x":1e300,"y":-1e300})",
       "window.scrollTo(9223372036854775807,-9223372036854775808)"},
      {"webview_scroll", R"({"selector":"#l","x":18446744073709551615})",
       R"(document.querySelector("#l")?.scrollTo(9223372036854775807,0))"},
      {"webview_check", R"({"selector":"#c","checked":"true"})",
       R"((function(){var el=document.querySelector("#c");if(el){el.checked=false;el.dispatchEvent(new Event('change',{bubbles:true}));}})())"},
      {"webview_check", R"({"selector":"#c","checked":true})",
       R"((function(){var el=document.querySelector("#c");if(el){el.checked=true;el.dispatchEvent(new Event('change',{bubbles:true}));}})())"},
      {"webview_click", R"({"selector":42})", R"(document.querySelector("")?.click())"},
      {"webview_highlight", R"({"selector":"#h","duration":750.9})",
       R"((function(){var el=document.querySelector("#h");if(el){var old=el.style.outline;el.style.outline='3px solid red';setTimeout(function(){el.style.outline=old;},750);}})())"},
      {"webview_eval", R"({"code":"1+1","Window":"missing"})", "1+1"},
      {"webview_type", R"({"selector":"#t","text":"hi","value":"no"})",
       R"((function(){var el=document.querySelector("#t");if(el){el.focus();el.value="hi";el.dispatchEvent(new Event('input',{bubbles:true}));}})())"},
      {"webview_select", R"({"selector":"#s","value":"b","text":"no"})",
       R"((function(){var el=document.querySelector("#s");if(el){el.value="b";el.dispatchEvent(new Event('change',{bubbles:true}));}})())"},
      {"webview_hover", R"({"selector":"#h"})",
       R"(document.querySelector("#h")?.dispatchEvent(new MouseEvent('mouseover',{bubbles:true})))"},
      {"webview_print", "", "window.print()"},
      {"webview_network_inject", "{}", NetworkInterceptorScript()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.params);
    std::string r = call(c.tool, c.params);
    EXPECT_TRUE(r == R"({"success":true})" || r == R"({"result":""})") << r;
    EXPECT_EQ(lastScript(), c.script);
  }
}

TEST_F(Dispatch, ConsoleAndErrorLimits) {
  EXPECT_EQ(call("webview_console"), R"({"messages":null})");
  EXPECT_EQ(call("webview_errors"), R"({"errors":null})");
  for (int i = 0; i < 120; ++i) svc->AddConsoleEntry({"error", "e", {}});
  auto count = [&](std::string_view tool, std::string_view params) {
    auto v = json::Parse(call(tool, params));
    const auto& list = v->as_object().begin()->value();
    return list.is_array() ? list.as_array().size() : 0;
  };
  EXPECT_EQ(count("webview_errors", R"({"limit":5.9})"), 5u);
  EXPECT_EQ(count("webview_errors", R"({"limit":"5"})"), 50u);
  EXPECT_EQ(count("webview_errors", R"({"limit":-1})"), 100u);
  EXPECT_EQ(count("webview_console", "{}"), 100u);
  EXPECT_EQ(count("webview_console", R"({"level":"log"})"), 0u);
  EXPECT_EQ(count("webview_console", R"({"level":"error","limit":7})"), 7u);
  EXPECT_EQ(call("webview_console_clear"), R"({"success":true})");
  EXPECT_EQ(call("webview_console"), R"({"messages":null})");
}

TEST_F(Dispatch, NavigateAcceptsOnlyHttpSchemes) {
  EXPECT_EQ(call("webview_navigate", R"({"url":"HTTPS://Example.com/A?b=1#c"})"),
            R"({"success":true})");
  EXPECT_EQ(panel->Urls().back(), "HTTPS://Example.com/A?b=1#c");
  const char* refused[] = {
      "javascript:alert(1)", "file:///etc/passwd", "example.com/x", "//example.com/x", "",
      "http://a b/",         "data:text/html,x",   "tamo://app/"};
  for (const char* url : refused) {
    SCOPED_TRACE(url);
    json::Object p;
    p["url"] = url;
    p["window"] = "missing";
    EXPECT_EQ(json::Write(executeWebviewTool(registry, svc.get(), brain, "webview_navigate", &p)),
              R"({"error":"only http/https URLs are allowed"})");
  }
  EXPECT_EQ(panel->Urls().size(), 1u);
  EXPECT_EQ(call("webview_navigate", R"({"url":"http://127.0.0.1:1/","window":"x"})"),
            R"({"error":"window \"x\" not found"})");
}

TEST_F(Dispatch, StubbedToolsAndLookupErrors) {
  // Each page-reading tool reaches its own stub: the window first, then the stub's text.
  const std::pair<const char*, const char*> stubs[] = {
      {"webview_query", "QuerySelector"},
      {"webview_source", "GetPageSource"},
      {"webview_url", "GetURL"},
      {"webview_title", "GetTitle"},
      {"webview_screenshot", "Screenshot"},
      {"webview_screenshot_element", "ScreenshotElement"},
      {"webview_element_info", "GetElementInfo"},
      {"webview_computed_style", "GetComputedStyle"},
      {"webview_dom_tree", "GetDOMTree"},
      {"webview_performance", "GetPerformance"},
      {"webview_resources", "GetResources"},
      {"webview_network", "GetNetworkRequests"},
      {"webview_network_clear", "ClearNetworkRequests"},
      {"webview_pdf", "ExportToPDF"},
  };
  for (const auto& [tool, op] : stubs) {
    SCOPED_TRACE(tool);
    EXPECT_EQ(call(tool, R"({"selector":"#a"})"),
              std::string(R"({"error":")") + op + " requires CDP \u2014 not yet implemented\"}");
    EXPECT_EQ(call(tool, R"({"window":"x"})"), R"({"error":"window \"x\" not found"})");
  }
  EXPECT_TRUE(panel->Scripts().empty());
  EXPECT_EQ(call("webview_url"), R"({"error":"GetURL requires CDP — not yet implemented"})");
  EXPECT_EQ(call("webview_url", R"({"window":"x"})"), R"({"error":"window \"x\" not found"})");
  EXPECT_EQ(call("webview_pdf", R"({"filename":"a.pdf","margin":2})"),
            R"({"error":"ExportToPDF requires CDP — not yet implemented"})");
  EXPECT_EQ(call("webview_network_clear"),
            R"({"error":"ClearNetworkRequests requires CDP — not yet implemented"})");
  EXPECT_EQ(call("webview_computed_style", R"({"properties":["color",1,"margin"]})"),
            R"({"error":"GetComputedStyle requires CDP — not yet implemented"})");
  EXPECT_EQ(call("webview_eval", R"({"code":"return 42"})"), R"({"result":""})");
  EXPECT_EQ(call("webview_list"),
            R"({"windows":[{"name":"tray-panel","title":"","width":0,"height":0}]})");
}

TEST_F(Dispatch, RoutingOfNames) {
  EXPECT_EQ(call("brain_recall", R"({"query":"q"})"),
            R"({"error":"from brain","tool":"brain_recall"})");
  EXPECT_EQ(call("brain_"), R"({"error":"from brain","tool":"brain_"})");
  ASSERT_EQ(brain_calls.size(), 2u);
  EXPECT_EQ(brain_calls[0], R"(brain_recall {"query":"q"})");
  EXPECT_EQ(brain_calls[1], "brain_ {}");
  EXPECT_EQ(call("brain"), R"({"error":"unknown tool","tool":"brain"})");
  EXPECT_EQ(call("webview_nope"), R"({"error":"unknown tool","tool":"webview_nope"})");
  EXPECT_EQ(call("WEBVIEW_LIST"), R"({"error":"unknown tool","tool":"WEBVIEW_LIST"})");

  for (const char* name : {"webview_list", "brain_recall", "nothing"}) {
    EXPECT_EQ(json::Write(executeWebviewTool(tools::Registry(), nullptr, brain, name, nullptr)),
              R"({"error":"webview service not available"})");
  }
  EXPECT_EQ(brain_calls.size(), 2u);
}

}  // namespace
}  // namespace tamo::ide
