#include "ide/webview_svc.h"

#include <gtest/gtest.h>

#include "support/fake_shell/fake_shell.h"

namespace tamo::ide {
namespace {

using shell::fake::FakeApplication;
using shell::fake::FakeWindow;

struct Fixture : ::testing::Test {
  void SetUp() override {
    svc = std::make_shared<WebviewService>();
    app = std::make_shared<FakeApplication>();
    panel = app->AddWindow("tray-panel");
    svc->SetApp(app);
  }
  std::string lastScript() const {
    auto s = panel->Scripts();
    return s.empty() ? std::string() : s.back();
  }

  std::shared_ptr<WebviewService> svc;
  std::shared_ptr<FakeApplication> app;
  std::shared_ptr<FakeWindow> panel;
};

TEST(WebviewLookup, ErrorsBeforeAndAfterAttachment) {
  WebviewService detached;
  EXPECT_EQ(detached.Click("", "#a").Text(), "app not initialised");
  EXPECT_EQ(detached.GetURL("tray-panel").error().Text(), "app not initialised");
  EXPECT_TRUE(detached.ListWindows().empty());

  auto svc = std::make_shared<WebviewService>();
  auto app = std::make_shared<FakeApplication>();
  app->AddWindow("other");
  svc->SetApp(app);
  // An empty name means the tray panel, and the error names it.
  EXPECT_EQ(svc->Click("", "#a").Text(), R"(window "tray-panel" not found)");
  EXPECT_EQ(svc->Navigate("x", "http://a/").Text(), R"(window "x" not found)");
  EXPECT_EQ(svc->ExecJS("a\"b\n\x01", "1").error().Text(), R"(window "a\"b\n\x01" not found)");
  // A CDP stub reports the lookup error before its own text.
  EXPECT_EQ(svc->GetURL("nope").error().Text(), R"(window "nope" not found)");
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
    EXPECT_EQ(lastScript(), "document.querySelector(" + c.literal + ")?.click()");
    ASSERT_FALSE(svc->Type("", c.selector, c.selector));
    EXPECT_EQ(lastScript(), "(function(){var el=document.querySelector(" + c.literal +
                                ");if(el){el.focus();el.value=" + c.literal +
                                ";el.dispatchEvent(new Event('input',{bubbles:true}));}})()");
  }
}

TEST_F(Fixture, TemplatesFillNumbersAndBooleans) {
  struct Case {
    std::function<Error()> call;
    std::string script;
  } cases[] = {
      {[&] { return svc->Scroll("", "", 0, 500); }, "window.scrollTo(0,500)"},
      {[&] { return svc->Scroll("", "#list", -3, 7); },
       R"(document.querySelector("#list")?.scrollTo(-3,7))"},
      {[&] { return svc->Check("", "#c", false); },
       R"((function(){var el=document.querySelector("#c");if(el){el.checked=false;el.dispatchEvent(new Event('change',{bubbles:true}));}})())"},
      {[&] { return svc->Select("", "#s", "b'\""); },
       R"((function(){var el=document.querySelector("#s");if(el){el.value="b'\"";el.dispatchEvent(new Event('change',{bubbles:true}));}})())"},
      {[&] { return svc->Hover("", "#h"); },
       R"(document.querySelector("#h")?.dispatchEvent(new MouseEvent('mouseover',{bubbles:true})))"},
      {[&] { return svc->Highlight("", "#x", 0); },
       R"((function(){var el=document.querySelector("#x");if(el){var old=el.style.outline;el.style.outline='3px solid red';setTimeout(function(){el.style.outline=old;},2000);}})())"},
      {[&] { return svc->PrintToPDF(""); }, "window.print()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ASSERT_FALSE(c.call());
    EXPECT_EQ(lastScript(), c.script);
  }
  for (auto [given, used] : {std::pair<int64_t, std::string>{-5, "2000"}, {750, "750"}}) {
    ASSERT_FALSE(svc->Highlight("", "#x", given));
    EXPECT_NE(lastScript().find("}," + used + ");}})()"), std::string::npos) << given;
  }
}

TEST_F(Fixture, ExecAndNavigateHandOverUnchanged) {
  auto r = svc->ExecJS("tray-panel", "throw new Error('x')");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
  EXPECT_EQ(lastScript(), "throw new Error('x')");
  ASSERT_FALSE(svc->Navigate("", "HTTPS://Example.com/a?b#c"));
  EXPECT_EQ(panel->Urls().back(), "HTTPS://Example.com/a?b#c");
}

TEST_F(Fixture, ListsEveryWindowByNameOnly) {
  app->AddWindow("a");
  app->AddWindow("b");
  auto list = svc->ListWindows();
  ASSERT_EQ(list.size(), 3u);
  for (const auto& w : list) {
    EXPECT_TRUE(w.Title.empty());
    EXPECT_EQ(w.Width, 0);
    EXPECT_EQ(w.Height, 0);
  }
  EXPECT_EQ(json::Write(ToJSON(list[1])), R"({"name":"a","title":"","width":0,"height":0})");
}

TEST_F(Fixture, CdpStubsAnswerTheirText) {
  EXPECT_EQ(svc->GetURL("").error().Text(), "GetURL requires CDP \u2014 not yet implemented");
  EXPECT_EQ(svc->ExportToPDF("tray-panel", {}).error().Text(),
            "ExportToPDF requires CDP \u2014 not yet implemented");
  EXPECT_EQ(svc->ClearNetworkRequests("").Text(),
            "ClearNetworkRequests requires CDP \u2014 not yet implemented");
  EXPECT_TRUE(panel->Scripts().empty());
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
