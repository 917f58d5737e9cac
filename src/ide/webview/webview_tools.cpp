#include "ide/webview/webview_tools.h"

#include <boost/url/parse.hpp>

#include <cstdint>
#include <string>
#include <utility>

#include "base/strings.h"
#include "ide/tools/memory_tools.h"

namespace tamo::ide {

namespace {

using tools::Args;
using tools::Param;
using tools::Type;

json::Object one(std::string key, json::Value v) {
  json::Object o;
  o[key] = std::move(v);
  return o;
}

json::Object failure(const Error& err) {
  json::Object o;
  o["error"] = err.Text();
  return o;
}

json::Object success(const Error& err) {
  if (err) return failure(err);
  return one("success", true);
}

template <class T>
json::Object valueOr(const Result<T>& r, std::string key) {
  if (!r) return failure(r.error());
  return one(std::move(key), json::Value(*r));
}

// A list result: JSON null when empty, else an array of objects.
template <class T>
json::Value list(const std::vector<T>& items) {
  if (items.empty()) return nullptr;
  json::Array a;
  a.reserve(items.size());
  for (const auto& it : items) a.push_back(ToJSON(it));
  return a;
}

bool httpURL(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return false;
  std::string scheme = ToLower(u->scheme());
  return scheme == "http" || scheme == "https";
}

// Parameters that many tools share.
const Param kWindow{"window", Type::String, "Name of the window (empty: the tray panel)", false,
                    "tray-panel"};
// An element is named by a selector or by a reference from webview_snapshot.
const Param kSelector{"selector", Type::String,
                      "CSS selector of the element (or give ref instead)"};
const Param kRef{"ref", Type::String,
                 "Reference of the element from webview_snapshot (e.g. e12), used when no "
                 "selector is given"};

// The element a tool works on: "selector", or else "ref".
Target element(const Args& p) {
  std::string selector = p.Str("selector");
  if (!selector.empty()) return Target(selector);
  return Target::Ref(p.Str("ref"));
}

struct Entry {
  const char* name;
  const char* description;
  std::vector<Param> params;
  json::Object (*run)(WebviewService&, const Args&);
  const char* image_member = "";  // see tools::Tool::image_member
};

// The webview tools, in catalogue order.
const std::vector<Entry>& entries() {
  static const std::vector<Entry> table{
      {"webview_list",
       "List windows",
       {},
       [](WebviewService& s, const Args&) { return one("windows", list(s.ListWindows())); }},
      {"webview_eval",
       "Execute JavaScript",
       {kWindow, {"code", Type::String, "JavaScript to run in the page", true}},
       [](WebviewService& s, const Args& p) {
         return valueOr(s.ExecJS(p.Str("window"), p.Str("code")), "result");
       }},
      {"webview_console",
       "Get console messages",
       {{"level", Type::String,
         "Only this console level (log, warn, error, info, debug); empty: all"},
        {"limit", Type::Integer, "Most entries to return, oldest first", false, 100}},
       [](WebviewService& s, const Args& p) {
         int64_t limit = p.Int("limit");
         if (limit == 0) limit = 100;
         return one("messages", list(s.GetConsoleMessages(p.Str("level"), limit)));
       }},
      {"webview_console_clear",
       "Clear console buffer",
       {},
       [](WebviewService& s, const Args&) {
         s.ClearConsole();
         return one("success", true);
       }},
      {"webview_click",
       "Click element",
       {kWindow, kSelector, kRef},
       [](WebviewService& s, const Args& p) {
         return success(s.Click(p.Str("window"), element(p)));
       }},
      {"webview_type",
       "Type into element",
       {kWindow,
        kSelector,
        kRef,
        {"text", Type::String, "Text that becomes the element's value", true}},
       [](WebviewService& s, const Args& p) {
         return success(s.Type(p.Str("window"), element(p), p.Str("text")));
       }},
      {"webview_query",
       "Query DOM elements",
       {kWindow, kSelector, kRef},
       [](WebviewService& s, const Args& p) {
         return valueOr(s.QuerySelector(p.Str("window"), element(p)), "elements");
       }},
      {"webview_navigate",
       "Navigate to URL",
       {kWindow, {"url", Type::String, "http or https URL to open", true}},
       [](WebviewService& s, const Args& p) {
         std::string window = p.Str("window");
         std::string url = p.Str("url");
         if (!httpURL(url)) return one("error", "only http/https URLs are allowed");
         return success(s.Navigate(window, url));
       }},
      {"webview_source",
       "Get page source",
       {kWindow},
       [](WebviewService& s, const Args& p) {
         return valueOr(s.GetPageSource(p.Str("window")), "source");
       }},
      {"webview_url",
       "Get current page URL",
       {kWindow},
       [](WebviewService& s, const Args& p) { return valueOr(s.GetURL(p.Str("window")), "url"); }},
      {"webview_title",
       "Get current page title",
       {kWindow},
       [](WebviewService& s, const Args& p) {
         return valueOr(s.GetTitle(p.Str("window")), "title");
       }},
      {"webview_screenshot",
       "Capture page as base64 PNG",
       {kWindow},
       [](WebviewService& s, const Args& p) {
         return valueOr(s.Screenshot(p.Str("window")), "data");
       },
       "data"},
      {"webview_screenshot_element",
       "Capture specific element as PNG",
       {kWindow, kSelector, kRef},
       [](WebviewService& s, const Args& p) {
         return valueOr(s.ScreenshotElement(p.Str("window"), element(p)), "data");
       },
       "data"},
      {"webview_scroll",
       "Scroll to element or position",
       {kWindow,
        {"selector", Type::String,
         "CSS selector of the element to scroll (with neither it nor ref: the window)"},
        kRef,
        {"x", Type::Integer, "Horizontal position in pixels", false, 0},
        {"y", Type::Integer, "Vertical position in pixels", false, 0}},
       [](WebviewService& s, const Args& p) {
         return success(s.Scroll(p.Str("window"), element(p), p.Int("x"), p.Int("y")));
       }},
      {"webview_hover",
       "Hover over element",
       {kWindow, kSelector, kRef},
       [](WebviewService& s, const Args& p) {
         return success(s.Hover(p.Str("window"), element(p)));
       }},
      {"webview_select",
       "Select option in dropdown",
       {kWindow, kSelector, kRef, {"value", Type::String, "Value of the option to select", true}},
       [](WebviewService& s, const Args& p) {
         return success(s.Select(p.Str("window"), element(p), p.Str("value")));
       }},
      {"webview_check",
       "Check/uncheck checkbox or radio",
       {kWindow,
        kSelector,
        kRef,
        {"checked", Type::Boolean, "true checks, false unchecks", false, false}},
       [](WebviewService& s, const Args& p) {
         return success(s.Check(p.Str("window"), element(p), p.Bool("checked")));
       }},
      {"webview_element_info",
       "Get detailed info about element",
       {kWindow, kSelector, kRef},
       [](WebviewService& s, const Args& p) {
         return valueOr(s.GetElementInfo(p.Str("window"), element(p)), "element");
       }},
      {"webview_computed_style",
       "Get computed styles for element",
       {kWindow,
        kSelector,
        kRef,
        {"properties", Type::StringList, "CSS properties to read (empty: all)"}},
       [](WebviewService& s, const Args& p) {
         std::vector<std::string> props;
         if (const json::Value* v = p.Get("properties"); v && v->is_array()) {
           for (const auto& item : v->get_array()) {
             if (item.is_string()) props.emplace_back(item.get_string());
           }
         }
         return valueOr(s.GetComputedStyle(p.Str("window"), element(p), props), "styles");
       }},
      {"webview_highlight",
       "Visually highlight element",
       {kWindow,
        kSelector,
        kRef,
        {"duration", Type::Integer, "How long the outline stays, in milliseconds", false, 2000}},
       [](WebviewService& s, const Args& p) {
         return success(s.Highlight(p.Str("window"), element(p), p.Int("duration")));
       }},
      {"webview_dom_tree",
       "Get DOM tree structure",
       {kWindow, {"maxDepth", Type::Integer, "Deepest level of the tree to return", false, 0}},
       [](WebviewService& s, const Args& p) {
         return valueOr(s.GetDOMTree(p.Str("window"), p.Int("maxDepth")), "tree");
       }},
      {"webview_errors",
       "Get captured error messages",
       {{"limit", Type::Integer, "Most entries to return, oldest first", false, 50}},
       [](WebviewService& s, const Args& p) {
         int64_t limit = p.Int("limit");
         if (limit == 0) limit = 50;
         return one("errors", list(s.GetConsoleMessages("error", limit)));
       }},
      {"webview_performance",
       "Get performance metrics",
       {kWindow},
       [](WebviewService& s, const Args& p) {
         return valueOr(s.GetPerformance(p.Str("window")), "performance");
       }},
      {"webview_resources",
       "List loaded resources",
       {kWindow},
       [](WebviewService& s, const Args& p) {
         return valueOr(s.GetResources(p.Str("window")), "resources");
       }},
      {"webview_network",
       "Get network requests log",
       {kWindow, {"limit", Type::Integer, "Most requests to return", false, 0}},
       [](WebviewService& s, const Args& p) {
         return valueOr(s.GetNetworkRequests(p.Str("window"), p.Int("limit")), "requests");
       }},
      {"webview_network_clear",
       "Clear network request log",
       {kWindow},
       [](WebviewService& s, const Args& p) {
         return success(s.ClearNetworkRequests(p.Str("window")));
       }},
      {"webview_network_inject",
       "Inject network interceptor for detailed logging",
       {kWindow},
       [](WebviewService& s, const Args& p) {
         return success(s.InjectNetworkInterceptor(p.Str("window")));
       }},
      {"webview_pdf",
       "Export page as PDF (base64 data URI)",
       {kWindow,
        {"filename", Type::String, "File name for the PDF, given back as \"filename\""},
        {"margin", Type::Number, "Page margin on every side, in inches", false, 0.4}},
       [](WebviewService& s, const Args& p) {
         json::Object options;
         if (std::string f = p.Str("filename"); !f.empty()) options["filename"] = f;
         if (const json::Value* m = p.Get("margin"); m && m->is_number()) {
           options["margin"] = m->to_number<double>();
         }
         json::Object out = valueOr(s.ExportToPDF(p.Str("window"), options), "data");
         // The name an agent saves the document under; nothing is written here.
         if (out.contains("data") && options.contains("filename")) {
           out["filename"] = options["filename"];
         }
         return out;
       }},
      {"webview_print",
       "Open print dialog for window",
       {kWindow},
       [](WebviewService& s, const Args& p) { return success(s.PrintToPDF(p.Str("window"))); }},
      {"webview_snapshot",
       "Accessibility snapshot of the page: roles, names, values, states, and a ref for each "
       "element that can be acted on, which the element tools take instead of a selector",
       {kWindow},
       [](WebviewService& s, const Args& p) {
         return valueOr(s.Snapshot(p.Str("window")), "snapshot");
       }},
      {"webview_wait_for",
       "Wait for a selector to match (or, with gone, to match nothing) or a text to be shown "
       "(or hidden)",
       {kWindow,
        {"selector", Type::String, "CSS selector to wait for (or give text)"},
        {"text", Type::String, "Text to wait for in the page (or give selector)"},
        {"gone", Type::Boolean, "Wait for it to disappear instead", false, false},
        {"timeout", Type::Integer, "Longest wait in milliseconds (at most 60000)", false, 5000}},
       [](WebviewService& s, const Args& p) {
         WaitCondition cond{p.Str("selector"), p.Str("text"), p.Bool("gone")};
         auto r = s.WaitFor(p.Str("window"), cond, p.Int("timeout"));
         if (!r) return failure(r.error());
         json::Object o;
         o["elapsed"] = r->elapsed_ms;
         o["found"] = r->found;
         return o;
       }},
  };
  return table;
}

}  // namespace

std::vector<tools::Tool> WebviewTools(WebviewService& webview) {
  std::vector<tools::Tool> out;
  out.reserve(entries().size());
  for (const auto& e : entries()) {
    out.push_back({e.name, e.description, e.params,
                   [&webview, run = e.run](const Args& a) { return run(webview, a); },
                   e.image_member});
  }
  return out;
}

tools::Registry DesktopTools(WebviewService* webview, BrainToolFn brain) {
  tools::Registry reg;
  if (webview) reg.Add(WebviewTools(*webview));
  reg.Add(tools::MemoryTools(
      [brain = std::move(brain)](std::string_view name, const json::Object& params) {
        if (!brain) return one("error", "brain service not configured");
        return json::Sorted(brain(name, params));
      }));
  return reg;
}

json::Object executeWebviewTool(const tools::Registry& registry, WebviewService* webview,
                                const BrainToolFn& brain, std::string_view name,
                                const json::Object* params) {
  if (!webview) return one("error", "webview service not available");
  if (const tools::Tool* t = registry.Find(name)) return t->run(Args(params));
  if (StartsWith(name, "brain_")) {
    static const json::Object kNone;
    if (brain) return json::Sorted(brain(name, params ? *params : kNone));
    return one("error", "brain service not configured");
  }
  json::Object o;
  o["error"] = "unknown tool";
  o["tool"] = std::string(name);
  return o;
}

}  // namespace tamo::ide
