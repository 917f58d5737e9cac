#include "ide/webview/webview_tools.h"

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
    panel->OnEvaluate([this](const std::string&) -> Result<std::string> { return page_answer; });
    svc->SetApp(app);
    svc->SetReadTimeout(std::chrono::milliseconds(200));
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
  std::string lastScript() const { return panel->LastScript(); }

  std::shared_ptr<WebviewService> svc;
  std::shared_ptr<FakeApplication> app;
  std::shared_ptr<FakeWindow> panel;
  std::string page_answer = "true";  // what every page script completes with
  BrainToolFn brain;
  tools::Registry registry;
  std::vector<std::string> brain_calls;
};

TEST_F(Dispatch, ParameterReadingRules) {
  struct Case {
    std::string tool, params, part;
  } cases[] = {
      {"webview_scroll", R"({"x":-10.7,"y":20.2})", "window.scrollTo(-10,20)"},
      {"webview_scroll", R"({"x":"5","y":true})", "window.scrollTo(0,0)"},
      {"webview_scroll", R"({"x":1e300,"y":-1e300})",
       "window.scrollTo(9223372036854775807,-9223372036854775808)"},
      {"webview_scroll", R"({"selector":"#l","x":18446744073709551615})",
       "el.scrollTo(9223372036854775807,0)"},
      {"webview_check", R"({"selector":"#c","checked":"true"})", "el.checked=false;"},
      {"webview_check", R"({"selector":"#c","checked":true})", "el.checked=true;"},
      {"webview_click", R"({"selector":42})", R"(var el=document.querySelector("");)"},
      {"webview_highlight", R"({"selector":"#h","duration":750.9})", "},750)"},
      {"webview_eval", R"({"code":"1+1","Window":"missing"})", "1+1"},
      {"webview_type", R"({"selector":"#t","text":"hi","value":"no"})", R"(el.value="hi";)"},
      {"webview_select", R"({"selector":"#s","value":"b","text":"no"})", R"(el.value="b";)"},
      {"webview_hover", R"({"selector":"#h"})", R"(document.querySelector("#h"))"},
      // A snapshot's reference stands in for the selector; a selector wins over it.
      {"webview_click", R"({"ref":"e12"})", R"(.find("e12"))"},
      {"webview_type", R"({"ref":"e3","text":"x"})", R"(.find("e3"))"},
      {"webview_click", R"({"ref":"e12","selector":"#b"})", R"(document.querySelector("#b"))"},
      {"webview_print", "", "window.print()"},
      {"webview_network_inject", "{}", NetworkInterceptorScript()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.params);
    std::string r = call(c.tool, c.params);
    EXPECT_TRUE(r == R"({"success":true})" || r == R"({"result":"true"})") << r;
    EXPECT_NE(lastScript().find(c.part), std::string::npos) << lastScript();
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

TEST_F(Dispatch, ReadToolsAnswerUnderTheirKeys) {
  panel->SetState({"Tamo IDE", 380, 480, "http://a/p", "Page"});
  panel->OnGrab(
      [](const std::optional<shell::Rect>&) -> Result<std::string> { return std::string("png"); });
  panel->OnPrint(
      [](const shell::PdfOptions&) -> Result<std::string> { return std::string("pdf"); });
  panel->AddRequest({"http://a/x", "GET", "xhr", 5});
  struct Case {
    const char* tool;
    const char* params;
    std::string answer;  // what the page script completes with
    const char* reply;
  } cases[] = {
      {"webview_url", "", "", R"({"url":"http://a/p"})"},
      {"webview_title", "", "", R"({"title":"Page"})"},
      {"webview_list", "", "",
       R"({"windows":[{"name":"tray-panel","title":"Tamo IDE","width":380,"height":480}]})"},
      {"webview_eval", R"({"code":"1+1"})", "2", R"({"result":"2"})"},
      {"webview_query", R"({"selector":"p"})", R"([{"tag":"p"}])", R"({"elements":[{"tag":"p"}]})"},
      {"webview_source", "", R"("<html></html>")",
       R"({"source":"\u003chtml\u003e\u003c/html\u003e"})"},
      {"webview_screenshot", "", "", R"({"data":"cG5n"})"},
      {"webview_screenshot_element", R"({"ref":"e2"})", R"({"x":0,"y":0,"right":2,"bottom":2})",
       R"({"data":"cG5n"})"},
      {"webview_element_info", R"({"selector":"p"})", R"({"tag":"p"})",
       R"({"element":{"tag":"p"}})"},
      {"webview_computed_style", R"({"selector":"p","properties":["color",1]})",
       R"({"color":"red"})", R"({"styles":{"color":"red"}})"},
      {"webview_dom_tree", R"({"maxDepth":2})", R"({"tag":"html"})", R"({"tree":{"tag":"html"}})"},
      {"webview_performance", "", R"({"now":1})", R"({"performance":{"now":1}})"},
      {"webview_resources", "", "[]", R"({"resources":[]})"},
      {"webview_network", R"({"limit":1})", "",
       R"({"requests":[{"url":"http://a/x","method":"GET","type":"xhr","ts":5}]})"},
      {"webview_pdf", R"({"filename":"a.pdf","margin":1})", "",
       R"({"data":"data:application/pdf;base64,cGRm","filename":"a.pdf"})"},
      {"webview_pdf", R"({"filename":""})", "", R"({"data":"data:application/pdf;base64,cGRm"})"},
      {"webview_snapshot", "", R"({"role":"document"})", R"({"snapshot":{"role":"document"}})"},
      {"webview_network_clear", "", "", R"({"success":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    page_answer = c.answer;
    EXPECT_EQ(call(c.tool, c.params), c.reply);
    if (std::string_view(c.tool) != "webview_list") {
      std::string p = c.params[0] ? c.params : "{}";
      p.insert(1, std::string(R"("window":"x")") + (p.size() > 2 ? "," : ""));
      EXPECT_EQ(call(c.tool, p), R"({"error":"window \"x\" not found"})") << p;
    }
  }
  EXPECT_EQ(call("webview_network"), R"({"requests":[]})");  // cleared above
  page_answer = R"({"ok":true})";
  auto waited = json::Parse(call("webview_wait_for", R"({"selector":"#a","timeout":1000})"));
  ASSERT_TRUE(waited && waited->is_object());
  EXPECT_EQ(waited->as_object().at("found"), true);
  EXPECT_TRUE(waited->as_object().at("elapsed").is_int64());
  // The page's own error passes through as the failure shape.
  page_answer = "false";
  EXPECT_EQ(call("webview_click", R"({"selector":"#nope"})"),
            R"({"error":"no element matches selector \"#nope\""})");
  EXPECT_EQ(
      call("webview_wait_for", R"({"text":"never","timeout":50})"),
      R"({"error":"WaitFor: timed out after 50 ms waiting for text \"never\" to be shown; it is not shown"})");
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
