#include "ide/webview/webview_svc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/fake_shell/fake_shell.h"
#include "support/result_matchers.h"

namespace tamo::ide {
namespace {

using tamo::testing::HasError;

using shell::fake::FakeApplication;
using shell::fake::FakeWindow;

struct Fixture : ::testing::Test {
  void SetUp() override {
    svc = std::make_shared<WebviewService>();
    svc->SetReadTimeout(std::chrono::milliseconds(200));
    app = std::make_shared<FakeApplication>();
    panel = app->AddWindow("tray-panel");
    svc->SetApp(app);
    answer("true");
  }
  // Every script the page runs completes with `json`.
  void answer(std::string json) {
    panel->OnEvaluate([json](const std::string&) -> Result<std::string> { return json; });
  }
  std::string lastScript() const { return panel->LastScript(); }

  std::shared_ptr<WebviewService> svc;
  std::shared_ptr<FakeApplication> app;
  std::shared_ptr<FakeWindow> panel;
};

TEST(WebviewLookup, ErrorsBeforeAndAfterAttachment) {
  WebviewService detached;
  EXPECT_EQ(detached.Click("", "#a").Text(), "app not initialised");
  EXPECT_THAT(detached.GetURL("tray-panel"), HasError("app not initialised"));
  EXPECT_TRUE(detached.ListWindows().empty());

  auto svc = std::make_shared<WebviewService>();
  auto app = std::make_shared<FakeApplication>();
  app->AddWindow("other");
  svc->SetApp(app);
  // An empty name means the tray panel, and the error names it.
  EXPECT_EQ(svc->Click("", "#a").Text(), R"(window "tray-panel" not found)");
  EXPECT_EQ(svc->Navigate("x", "http://a/").Text(), R"(window "x" not found)");
  EXPECT_THAT(svc->ExecJS("a\"b\n\x01", "1"), HasError(R"(window "a\"b\n\x01" not found)"));
  // Read-backs report the lookup error before asking any page.
  EXPECT_THAT(svc->GetURL("nope"), HasError(R"(window "nope" not found)"));
  EXPECT_THAT(svc->Screenshot("nope"), HasError(R"(window "nope" not found)"));
  EXPECT_THAT(svc->WaitFor("nope", {"#a", "", false}, 10), HasError(R"(window "nope" not found)"));
}

TEST_F(Fixture, HostileSelectorsStayInsideTheirStringLiteral) {
  struct Case {
    std::string selector;
    std::string literal;
  } cases[] = {
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"<script>&", R"("\u003cscript\u003e\u0026")"},
      {"a\nb\rc", R"("a\nb\rc")"},
      {"a\u2028b\u2029", R"("a\u2028b\u2029")"},
      {"\")?.remove();(\"", R"("\")?.remove();(\"")"},
      {std::string("bad\xff"), R"("bad\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    ASSERT_FALSE(svc->Click("", c.selector));
    EXPECT_EQ(lastScript(), "(function(){var el=document.querySelector(" + c.literal +
                                ");if(!el)return false;el.click();return true;})()");
    ASSERT_FALSE(svc->Type("", c.selector, c.selector));
    EXPECT_NE(lastScript().find("el.value=" + c.literal + ";"), std::string::npos) << lastScript();
  }
}

TEST_F(Fixture, ActionsFillNumbersAndBooleans) {
  struct Case {
    std::function<Error()> call;
    std::string part;
  } cases[] = {
      {[&] { return svc->Scroll("", "", 0, 500); }, "window.scrollTo(0,500)"},
      {[&] { return svc->Scroll("", "#list", -3, 7); }, "el.scrollTo(-3,7)"},
      {[&] { return svc->Check("", "#c", false); }, "el.checked=false;"},
      {[&] { return svc->Check("", "#c", true); }, "el.checked=true;"},
      {[&] { return svc->Select("", "#s", "b'\""); }, R"(el.value="b'\"";)"},
      {[&] { return svc->Hover("", "#h"); }, "new MouseEvent('mouseover',{bubbles:true})"},
      {[&] { return svc->Highlight("", "#x", 0); }, "},2000)"},
      {[&] { return svc->Highlight("", "#x", -5); }, "},2000)"},
      {[&] { return svc->Highlight("", "#x", 750); }, "},750)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    ASSERT_FALSE(c.call());
    EXPECT_NE(lastScript().find(c.part), std::string::npos) << lastScript();
  }
  // The print dialog is opened without waiting for the page.
  panel->OnEvaluate(nullptr);
  ASSERT_FALSE(svc->PrintToPDF(""));
  EXPECT_EQ(lastScript(), "window.print()");
}

TEST_F(Fixture, ActionsReportWhatThePageSaw) {
  answer("false");
  EXPECT_EQ(svc->Click("", "#missing \"x\"").Text(),
            R"(no element matches selector "#missing \"x\"")");
  EXPECT_EQ(svc->Check("", Target::Ref("e7"), true).Text(), R"(no element matches ref "e7")");
  // A reference reaches the page's reference table, not a selector.
  EXPECT_NE(lastScript().find(R"(.find("e7"))"), std::string::npos) << lastScript();
  EXPECT_EQ(lastScript().find("querySelector"), std::string::npos) << lastScript();
  // The window itself always exists to scroll.
  EXPECT_FALSE(svc->Scroll("", Target(), 0, 10));

  panel->OnEvaluate(
      [](const std::string&) -> Result<std::string> { return Fail(NewError("SyntaxError: bad")); });
  EXPECT_EQ(svc->Hover("", "##").Text(), "SyntaxError: bad");

  // A page that never answers (a dialog open, a hung script) is an error naming the operation.
  panel->OnEvaluate(nullptr);
  EXPECT_EQ(svc->Select("", "#s", "v").Text(), "Select: the web view did not answer within 200 ms");
}

TEST_F(Fixture, ExecReturnsTheCompletionValueOrWhatWasThrown) {
  answer("2");
  auto r = svc->ExecJS("tray-panel", "1+1");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "2");
  EXPECT_EQ(lastScript(), "1+1");  // the shell wraps it; the service hands it on unchanged

  panel->OnEvaluate(
      [](const std::string&) -> Result<std::string> { return Fail(NewError("Error: boom")); });
  EXPECT_THAT(svc->ExecJS("", "throw new Error('boom')"), HasError("Error: boom"));

  // Answers are bounded in size: the largest passes, one byte more is refused.
  answer(std::string(WebviewService::kMaxReply, 'x'));
  EXPECT_TRUE(svc->ExecJS("", "big"));
  answer(std::string(WebviewService::kMaxReply + 1, 'x'));
  EXPECT_THAT(svc->ExecJS("", "big"), HasError("ExecJS: the answer is larger than 10485760 bytes"));

  ASSERT_FALSE(svc->Navigate("", "HTTPS://Example.com/a?b#c"));
  EXPECT_EQ(panel->Urls().back(), "HTTPS://Example.com/a?b#c");
}

TEST_F(Fixture, AnAnswerAfterTheTimeoutIsDropped) {
  panel->OnEvaluate(nullptr);
  EXPECT_THAT(svc->ExecJS("", "1"), HasError("ExecJS: the web view did not answer within 200 ms"));
  // The engine answers later, from its own thread: nothing is left to receive it.
  std::thread gui([&] { panel->AnswerPending("1"); });
  gui.join();
  answer("3");
  EXPECT_EQ(*svc->ExecJS("", "3"), "3");
}

TEST_F(Fixture, ListsEveryWindowWithTitleAndSize) {
  panel->SetState({"Tamo IDE", 380, 480, "tamo://app/tray", "Tamo IDE page"});
  app->AddWindow("a");
  auto list = svc->ListWindows();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(json::Write(ToJSON(list[0])),
            R"({"name":"tray-panel","title":"Tamo IDE","width":380,"height":480})");
  EXPECT_EQ(json::Write(ToJSON(list[1])), R"({"name":"a","title":"","width":0,"height":0})");
  EXPECT_EQ(*svc->GetURL(""), "tamo://app/tray");
  EXPECT_EQ(*svc->GetTitle(""), "Tamo IDE page");
}

TEST_F(Fixture, ReadBacksParseThePagesAnswer) {
  answer(R"([{"tag":"div","box":{"x":1,"y":2,"width":3,"height":4}}])");
  auto q = svc->QuerySelector("", "div.a");
  ASSERT_TRUE(q) << q.error().Text();
  EXPECT_EQ(json::Write(*q), R"([{"tag":"div","box":{"x":1,"y":2,"width":3,"height":4}}])");
  EXPECT_NE(lastScript().find(R"(document.querySelectorAll("div.a"))"), std::string::npos);

  answer(R"("<!DOCTYPE html>\n<html></html>")");
  EXPECT_EQ(*svc->GetPageSource(""), "<!DOCTYPE html>\n<html></html>");
  answer("{not json");
  EXPECT_THAT(svc->GetDOMTree("", 0), HasError("GetDOMTree: the page answered with invalid JSON"));
  // Element read-backs of a missing element say so.
  answer("false");
  EXPECT_THAT(svc->GetElementInfo("", "#n"), HasError(R"(no element matches selector "#n")"));
  EXPECT_THAT(svc->GetComputedStyle("", "#n", {"color"}),
              HasError(R"(no element matches selector "#n")"));
  EXPECT_THAT(svc->ScreenshotElement("", Target::Ref("e1")),
              HasError(R"(no element matches ref "e1")"));

  answer(R"({"color":"red"})");
  ASSERT_TRUE(svc->GetComputedStyle("", "#n", {"color", "background-color"}));
  EXPECT_NE(lastScript().find(R"(var p=["color","background-color"])"), std::string::npos);
  ASSERT_TRUE(svc->GetComputedStyle("", "#n", {}));
  EXPECT_NE(lastScript().find("var p=[]"), std::string::npos);
}

TEST_F(Fixture, ScreenshotsAndPdfCarryTheEnginesBytes) {
  panel->OnGrab([](const std::optional<shell::Rect>&) -> Result<std::string> {
    return std::string("\x89PNG\r\n", 6);
  });
  EXPECT_EQ(*svc->Screenshot(""), "iVBORw0K");
  ASSERT_EQ(panel->Grabs().size(), 1u);
  EXPECT_FALSE(panel->Grabs()[0].has_value());

  // The element's box, widened to whole pixels.
  answer(R"({"x":10.5,"y":20,"right":130.2,"bottom":60,"scrolled":false})");
  EXPECT_EQ(*svc->ScreenshotElement("", "#box"), "iVBORw0K");
  ASSERT_EQ(panel->Grabs().size(), 2u);
  const auto area = *panel->Grabs()[1];
  EXPECT_EQ(std::vector<int>({area.x, area.y, area.width, area.height}),
            std::vector<int>({10, 20, 121, 40}));
  answer(R"({"x":10,"y":20,"right":10,"bottom":60,"scrolled":false})");
  EXPECT_THAT(svc->ScreenshotElement("", "#box"),
              HasError("ScreenshotElement: the element has no visible area"));

  panel->OnPrint(
      [](const shell::PdfOptions&) -> Result<std::string> { return std::string("%PDF"); });
  json::Object opts;
  EXPECT_EQ(*svc->ExportToPDF("", opts), "data:application/pdf;base64,JVBERg==");
  opts["margin"] = 1.5;
  ASSERT_TRUE(svc->ExportToPDF("", opts));
  EXPECT_EQ(panel->Prints().back().margin_inches, 1.5);
  for (double bad : {-0.1, 4.0}) {
    opts["margin"] = bad;
    EXPECT_THAT(svc->ExportToPDF("", opts),
                HasError("ExportToPDF: margin must be at least 0 and less than 4 inches"))
        << bad;
  }
  EXPECT_EQ(panel->Prints().size(), 2u);
  // The cap holds for the encoded answer: 8 MiB of PNG is more than 10 MiB of base64.
  panel->OnGrab([](const std::optional<shell::Rect>&) -> Result<std::string> {
    return std::string(8u << 20, 'p');
  });
  EXPECT_THAT(svc->Screenshot(""),
              HasError("Screenshot: the answer is larger than 10485760 bytes"));
  // A grab that never answers times out with the operation's name.
  panel->OnGrab(nullptr);
  EXPECT_THAT(svc->Screenshot(""),
              HasError("Screenshot: the web view did not answer within 200 ms"));
}

TEST_F(Fixture, NetworkLogComesFromTheEngine) {
  for (int i = 0; i < 5; ++i) {
    panel->AddRequest({"http://a/" + std::to_string(i), "GET", "xhr", 1000 + i});
  }
  EXPECT_EQ(json::Write(*svc->GetNetworkRequests("", 2)),
            R"([{"url":"http://a/3","method":"GET","type":"xhr","ts":1003},)"
            R"({"url":"http://a/4","method":"GET","type":"xhr","ts":1004}])");
  EXPECT_EQ(svc->GetNetworkRequests("", 0)->as_array().size(), 5u);
  EXPECT_EQ(svc->GetNetworkRequests("", -1)->as_array().size(), 5u);
  ASSERT_FALSE(svc->ClearNetworkRequests(""));
  EXPECT_EQ(json::Write(*svc->GetNetworkRequests("", 0)), "[]");
  EXPECT_TRUE(panel->Scripts().empty());  // no page script is needed for any of it
}

TEST_F(Fixture, WaitForPollsUntilTheConditionHolds) {
  std::atomic<int> polls{0};
  panel->OnEvaluate([&](const std::string&) -> Result<std::string> {
    return ++polls >= 3 ? R"({"ok":true})" : R"({"ok":false})";
  });
  auto seen = svc->WaitFor("", {"#late", "", false}, 5000);
  ASSERT_TRUE(seen) << seen.error().Text();
  EXPECT_TRUE(seen->found);
  EXPECT_EQ(polls.load(), 3);
  EXPECT_NE(lastScript().find(R"(document.querySelector("#late"))"), std::string::npos);

  // Waiting for something to go: done as soon as the page says it is absent.
  answer(R"({"ok":false})");
  seen = svc->WaitFor("", {"", "Saved", true}, 5000);
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->found);
  EXPECT_NE(lastScript().find(R"(indexOf("Saved"))"), std::string::npos);

  auto late = svc->WaitFor("", {"#never", "", false}, 120);
  ASSERT_FALSE(late);
  EXPECT_EQ(
      late.error().Text(),
      R"(WaitFor: timed out after 120 ms waiting for selector "#never" to match an element; it matches nothing)");
  answer(R"({"ok":true})");
  EXPECT_THAT(
      svc->WaitFor("", {"", "Busy", true}, 60),
      HasError(
          R"(WaitFor: timed out after 60 ms waiting for text "Busy" to be hidden; it is still shown)"));

  // A selector the engine refuses ends the wait at once.
  answer(R"({"bad":"'##' is not a valid selector."})");
  EXPECT_THAT(svc->WaitFor("", {"##", "", false}, 60000),
              HasError("'##' is not a valid selector."));
  EXPECT_THAT(svc->WaitFor("", {"", "", false}, 10),
              HasError("WaitFor: give either a selector or a text"));
  EXPECT_THAT(svc->WaitFor("", {"#a", "b", false}, 10),
              HasError("WaitFor: give either a selector or a text"));
}

TEST_F(Fixture, ConsoleBufferFilledFromTheEngineKeepsOldestFirst) {
  EXPECT_TRUE(svc->GetConsoleMessages("", 0).empty());
  for (int i = 0; i < 150; ++i) {
    app->EmitConsole({"tray-panel", i % 3 == 0 ? "warn" : "log", "m" + std::to_string(i)});
  }
  auto all = svc->GetConsoleMessages("", 0);
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(all.front().Message, "m0");
  EXPECT_EQ(all.back().Message, "m99");
  auto warns = svc->GetConsoleMessages("warn", 3);
  ASSERT_EQ(warns.size(), 3u);
  EXPECT_EQ(warns[2].Message, "m6");
  EXPECT_TRUE(svc->GetConsoleMessages("WARN", 0).empty());  // levels compare exactly
  EXPECT_EQ(svc->GetConsoleMessages("", -1).size(), 100u);

  svc->ClearConsole();
  EXPECT_TRUE(svc->GetConsoleMessages("", 0).empty());
  // The buffer is bounded: the oldest lines go first.
  for (size_t i = 0; i < WebviewService::kConsoleCapacity + 5; ++i) {
    svc->AddConsoleEntry({"error", "e" + std::to_string(i), {}});
  }
  auto errs = svc->GetErrors(2000);
  ASSERT_EQ(errs.size(), WebviewService::kConsoleCapacity);
  EXPECT_EQ(errs.front().Message, "e5");
}

TEST(ConsoleEntryJson, WritesRfc3339Nano) {
  ConsoleEntry e{"log", "a<b",
                 std::chrono::sys_days{std::chrono::year{2026} / 3 / 11} +
                     std::chrono::nanoseconds(1'500'000'000)};
  std::string s = json::Write(ToJSON(e));
  EXPECT_EQ(s.rfind(R"({"level":"log","message":"a\u003cb","timestamp":"2026-03-1)", 0), 0u) << s;
  EXPECT_NE(s.find(":01.5"), std::string::npos) << s;
}

}  // namespace
}  // namespace tamo::ide
