// The webview tools read a real page back from the real program: every
// read-back tool against a page of the test's own server, and the start-up
// path when no display can be reached.

#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <sstream>
#include <string>

#include "base/json.h"
#include "base/strings.h"
#include "desktop_fixture.h"

namespace tamo {
namespace {

using namespace desktop_test;

constexpr const char* kReadPage = R"html(<!DOCTYPE html>
<html><head><title>read-back page</title><link rel="stylesheet" href="/style.css"></head>
<body style="margin:0">
<h1 id="head" class="big title">Read me</h1>
<button id="one" onclick="report('one')">First</button>
<button id="two" onclick="report('two')">Second</button>
<div id="box" style="position:absolute;left:40px;top:120px;width:120px;height:60px;background:rgb(0, 128, 255)"></div>
<script>
function report(s){ fetch('/report?e='+encodeURIComponent(s)); }
console.info('info line');
console.debug('debug line', 7);
fetch('/data.json').then(function(r){return r.json();}).then(function(d){report('data:'+d.n);});
</script></body></html>
)html";

std::string base64Decode(std::string_view in) { return Base64Decode(in).value_or(""); }

struct PngSize {
  bool ok = false;
  uint32_t width = 0, height = 0;
};
// The size in a PNG's header chunk, when the bytes start as a PNG does.
PngSize pngSize(const std::string& png) {
  static const std::string kSignature("\x89PNG\r\n\x1a\n", 8);
  if (png.size() < 24 || png.compare(0, 8, kSignature) != 0 || png.compare(12, 4, "IHDR") != 0) {
    return {};
  }
  auto be32 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(png[at])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(png[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(png[at + 2])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(png[at + 3]));
  };
  return {true, be32(16), be32(20)};
}

std::string text(const json::Object& o, const char* key) {
  const json::Value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The first node of a snapshot tree with this role and name.
const json::Object* findNode(const json::Value& v, const std::string& role,
                             const std::string& name) {
  if (!v.is_object()) return nullptr;
  const json::Object& o = v.as_object();
  if (text(o, "role") == role && text(o, "name") == name) return &o;
  if (const json::Value* kids = o.if_contains("children"); kids && kids->is_array()) {
    for (const auto& k : kids->as_array()) {
      if (const json::Object* hit = findNode(k, role, name)) return hit;
    }
  }
  return nullptr;
}

TEST(WebviewE2E, EveryToolReadsTheRealPageBack) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "the desktop end-to-end test does not run under ThreadSanitizer";
#endif
  Desktop d;
  d.AddPage("/read", "text/html; charset=utf-8", kReadPage);
  d.AddPage("/style.css", "text/css", "h1 { color: rgb(200, 10, 20); }");
  d.AddPage("/data.json", "application/json", R"({"n":7})");
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.WaitLog("MCP HTTP server listening on 127.0.0.1:9877")) << d.Log();
  ASSERT_TRUE(d.WaitHealthy()) << d.Log();

  const std::string url = d.PageURL("/read");
  ASSERT_EQ(d.Call("webview_navigate", params({{"url", json::Value(std::string_view(url))}})),
            "{\"success\":true}\n");
  ASSERT_TRUE(d.reports.WaitFor("data:7")) << d.reports.All();

  EXPECT_EQ(text(d.CallObject("webview_url"), "url"), url);
  EXPECT_EQ(text(d.CallObject("webview_title"), "title"), "read-back page");
  EXPECT_NE(text(d.CallObject("webview_source"), "source")
                .find(R"(<h1 id="head" class="big title">Read me</h1>)"),
            std::string::npos);
  std::string tree = json::Write(d.CallObject("webview_dom_tree")["tree"]);
  EXPECT_NE(tree.find(R"({"tag":"h1","id":"head","classes":["big","title"],"text":"Read me"})"),
            std::string::npos)
      << tree;

  // Query results carry each match's box.
  EXPECT_EQ(json::Write(d.CallObject("webview_query", params({{"selector", "#box"}}))["elements"]),
            R"j([{"tag":"div","id":"box","classes":[],"text":"","attributes":{"id":"box",)j"
            R"j("style":"position:absolute;left:40px;top:120px;width:120px;height:60px;)j"
            R"j(background:rgb(0, 128, 255)"},"box":{"x":40,"y":120,"width":120,"height":60}}])j");
  json::Object buttons = d.CallObject("webview_query", params({{"selector", "button"}}));
  ASSERT_TRUE(buttons["elements"].is_array()) << json::Write(buttons);
  ASSERT_EQ(buttons["elements"].as_array().size(), 2u);
  EXPECT_EQ(text(buttons["elements"].as_array()[1].as_object(), "text"), "Second");
  json::Object info = d.CallObject("webview_element_info", params({{"selector", "#head"}}));
  EXPECT_EQ(json::Write(info["element"].as_object()["classes"]), R"(["big","title"])");

  // A screenshot of the whole view, and one of exactly the element.
  auto windows = d.CallObject("webview_list")["windows"].as_array();
  ASSERT_EQ(windows.size(), 1u);
  const int64_t view_w = windows[0].as_object()["width"].to_number<int64_t>();
  const int64_t view_h = windows[0].as_object()["height"].to_number<int64_t>();
  PngSize shot = pngSize(base64Decode(text(d.CallObject("webview_screenshot"), "data")));
  ASSERT_TRUE(shot.ok);
  EXPECT_EQ(shot.width, view_w);
  EXPECT_EQ(shot.height, view_h);
  PngSize el = pngSize(base64Decode(
      text(d.CallObject("webview_screenshot_element", params({{"selector", "#box"}})), "data")));
  ASSERT_TRUE(el.ok);
  EXPECT_EQ(el.width, 120u);
  EXPECT_EQ(el.height, 60u);

  EXPECT_EQ(json::Write(d.CallObject(
                "webview_computed_style",
                params({{"selector", "#box"},
                        {"properties", json::Array{"width", "backgroundColor"}}}))["styles"]),
            R"j({"width":"120px","backgroundColor":"rgb(0, 128, 255)"})j");
  std::string all_styles = json::Write(
      d.CallObject("webview_computed_style", params({{"selector", "#head"}}))["styles"]);
  EXPECT_NE(all_styles.find(R"j("color":"rgb(200, 10, 20)")j"), std::string::npos);

  // The engine saw the page's own requests, without any injected script.
  std::string network = json::Write(d.CallObject("webview_network")["requests"]);
  EXPECT_NE(
      network.find(R"({"url":")" + d.PageURL("/data.json") + R"(","method":"GET","type":"xhr")"),
      std::string::npos)
      << network;
  EXPECT_EQ(d.Call("webview_network_clear"), "{\"success\":true}\n");
  EXPECT_EQ(d.Call("webview_network"), "{\"requests\":[]}\n");

  std::string resources = json::Write(d.CallObject("webview_resources")["resources"]);
  EXPECT_NE(resources.find(R"("name":")" + d.PageURL("/style.css") + R"(","initiatorType":"link")"),
            std::string::npos)
      << resources;
  json::Object perf = d.CallObject("webview_performance")["performance"].as_object();
  EXPECT_EQ(text(perf["navigation"].as_object(), "name"), url) << json::Write(perf);

  json::Object pdf =
      d.CallObject("webview_pdf", params({{"filename", "page.pdf"}, {"margin", 0.5}}));
  const std::string prefix = "data:application/pdf;base64,";
  ASSERT_EQ(text(pdf, "data").rfind(prefix, 0), 0u) << json::Write(pdf).substr(0, 200);
  EXPECT_EQ(base64Decode(text(pdf, "data").substr(prefix.size())).rfind("%PDF", 0), 0u);
  EXPECT_EQ(text(pdf, "filename"), "page.pdf");

  // Scripts answer their value, or what they threw.
  EXPECT_EQ(d.Call("webview_eval", params({{"code", "1+1"}})), "{\"result\":\"2\"}\n");
  EXPECT_EQ(d.Call("webview_eval", params({{"code", "({a:[1,'x']})"}})),
            "{\"result\":\"{\\\"a\\\":[1,\\\"x\\\"]}\"}\n");
  EXPECT_EQ(d.Call("webview_eval", params({{"code", "throw new Error('boom')"}})),
            "{\"error\":\"Error: boom\"}\n");
  EXPECT_EQ(d.Call("webview_click", params({{"selector", "#missing"}})),
            "{\"error\":\"no element matches selector \\\"#missing\\\"\"}\n");

  // Console lines keep their own level.
  EXPECT_NE(d.Call("webview_console", params({{"level", "info"}})).find(R"("message":"info line")"),
            std::string::npos);
  EXPECT_NE(
      d.Call("webview_console", params({{"level", "debug"}})).find(R"("message":"debug line 7")"),
      std::string::npos);

  // A snapshot's reference acts on the element it names.
  json::Object snap = d.CallObject("webview_snapshot");
  const json::Object* second = findNode(snap["snapshot"], "button", "Second");
  ASSERT_TRUE(second) << json::Write(snap);
  const std::string ref = text(*second, "ref");
  ASSERT_TRUE(std::regex_match(ref, std::regex("e[0-9]+"))) << ref;
  EXPECT_TRUE(findNode(snap["snapshot"], "heading", "Read me"));
  EXPECT_EQ(d.Call("webview_click", params({{"ref", json::Value(std::string_view(ref))}})),
            "{\"success\":true}\n");
  EXPECT_TRUE(d.reports.WaitFor("two")) << d.reports.All();
  EXPECT_FALSE(d.reports.Has("one"));

  // A wait sees an element that arrives later, and gives up on one that never does.
  d.Call("webview_eval",
         params({{"code",
                  "setTimeout(function(){var p=document.createElement('p');p.id='late';"
                  "document.body.appendChild(p);},300);0"}}));
  json::Object seen = d.CallObject("webview_wait_for", params({{"selector", "#late"}}));
  EXPECT_EQ(seen["found"], true) << json::Write(seen);
  EXPECT_EQ(d.Call("webview_wait_for", params({{"selector", "#never"}, {"timeout", 300}})),
            "{\"error\":\"WaitFor: timed out after 300 ms waiting for selector \\\"#never\\\" to "
            "match an element; it matches nothing\"}\n");
}

// A page whose content security policy forbids eval still answers scripts
// and read-backs.
TEST(WebviewE2E, PagesThatForbidEvalStillAnswer) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "the desktop end-to-end test does not run under ThreadSanitizer";
#endif
  Desktop d;
  d.AddPage("/strict", "text/html; charset=utf-8",
            "<!DOCTYPE html><html><head><meta http-equiv=\"Content-Security-Policy\" "
            "content=\"script-src 'self'\"><title>strict</title></head>"
            "<body><h1 id=\"h\">Strict</h1><script src=\"/strict.js\"></script></body></html>");
  d.AddPage("/strict.js", "text/javascript", "try{eval('1');}catch(e){fetch('/report?e=noeval');}");
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.WaitLog("MCP HTTP server listening on 127.0.0.1:9877")) << d.Log();
  ASSERT_TRUE(d.WaitHealthy()) << d.Log();
  ASSERT_EQ(d.Call("webview_navigate",
                   params({{"url", json::Value(std::string_view(d.PageURL("/strict")))}})),
            "{\"success\":true}\n");
  ASSERT_TRUE(d.reports.WaitFor("noeval")) << d.reports.All();

  EXPECT_EQ(d.Call("webview_eval", params({{"code", "6*7"}})), "{\"result\":\"42\"}\n");
  EXPECT_EQ(d.Call("webview_eval", params({{"code", "({a:'b'})"}})),
            "{\"result\":\"{\\\"a\\\":\\\"b\\\"}\"}\n");
  json::Object q = d.CallObject("webview_query", params({{"selector", "#h"}}));
  ASSERT_TRUE(q["elements"].is_array()) << json::Write(q);
  EXPECT_EQ(text(q["elements"].as_array()[0].as_object(), "text"), "Strict");
  EXPECT_EQ(d.Call("webview_click", params({{"selector", "#missing"}})),
            "{\"error\":\"no element matches selector \\\"#missing\\\"\"}\n");
}

TEST(WebviewE2E, UnreachableDisplayEndsWithTheFatalLine) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "the desktop end-to-end test does not run under ThreadSanitizer";
#endif
  fs::path dir = fs::temp_directory_path() / ("tamo-no-display-" + std::to_string(getpid()));
  fs::create_directories(dir);
  Program app({TAMO_DESKTOP_APP},
              {{"DISPLAY", ":4242"},
               {"WAYLAND_DISPLAY", ""},
               {"HOME", dir.string()},
               {"ASAN_OPTIONS", "new_delete_type_mismatch=0"}},
              childOptions());
  ASSERT_TRUE(app.Started());
  int status = app.Wait(30s);
  std::string log = app.Output();
  fs::remove_all(dir);
  ASSERT_NE(status, -1) << "still running";
  EXPECT_EQ(status, 1) << log;  // 128 and more: ended by a signal
  // Every line, the toolkit's included, carries the log's date prefix.
  std::istringstream lines(log);
  std::string line;
  bool any = false;
  while (std::getline(lines, line)) {
    any = true;
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"))) << line;
  }
  EXPECT_TRUE(any);
  EXPECT_NE(log.find("could not connect to display :4242"), std::string::npos) << log;
}

}  // namespace
}  // namespace tamo
