#include "ide/webview_tools.h"

#include <boost/url/parse.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>

#include "base/strings.h"

namespace tamo::ide {

namespace {

// Parameter reading: a value of another JSON type counts as missing.
class Params {
 public:
  explicit Params(const json::Object* p) : p_(p) {}

  const json::Value* Get(std::string_view key) const {
    if (!p_) return nullptr;
    return p_->if_contains(key);
  }
  std::string Str(std::string_view key) const {
    const json::Value* v = Get(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  }
  // Numbers arrive as doubles: truncated toward zero, clamped to 64 bits.
  int64_t Int(std::string_view key) const {
    const json::Value* v = Get(key);
    if (!v || !v->is_number()) return 0;
    double d = v->to_number<double>();
    if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(std::trunc(d));
  }
  bool Bool(std::string_view key) const {
    const json::Value* v = Get(key);
    return v && v->is_bool() && v->as_bool();
  }

 private:
  const json::Object* p_;
};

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

using ToolFn = json::Object (*)(WebviewService&, const Params&);

const std::unordered_map<std::string_view, ToolFn>& tools() {
  static const std::unordered_map<std::string_view, ToolFn> table{
      {"webview_list",
       [](WebviewService& s, const Params&) { return one("windows", list(s.ListWindows())); }},
      {"webview_eval",
       [](WebviewService& s, const Params& p) {
         return valueOr(s.ExecJS(p.Str("window"), p.Str("code")), "result");
       }},
      {"webview_console",
       [](WebviewService& s, const Params& p) {
         int64_t limit = p.Int("limit");
         if (limit == 0) limit = 100;
         return one("messages", list(s.GetConsoleMessages(p.Str("level"), limit)));
       }},
      {"webview_console_clear",
       [](WebviewService& s, const Params&) {
         s.ClearConsole();
         return one("success", true);
       }},
      {"webview_click",
       [](WebviewService& s, const Params& p) {
         return success(s.Click(p.Str("window"), p.Str("selector")));
       }},
      {"webview_type",
       [](WebviewService& s, const Params& p) {
         return success(s.Type(p.Str("window"), p.Str("selector"), p.Str("text")));
       }},
      {"webview_query",
       [](WebviewService& s, const Params& p) {
         return valueOr(s.QuerySelector(p.Str("window"), p.Str("selector")), "elements");
       }},
      {"webview_navigate",
       [](WebviewService& s, const Params& p) {
         std::string window = p.Str("window");
         std::string url = p.Str("url");
         if (!httpURL(url)) return one("error", "only http/https URLs are allowed");
         return success(s.Navigate(window, url));
       }},
      {"webview_source",
       [](WebviewService& s, const Params& p) {
         return valueOr(s.GetPageSource(p.Str("window")), "source");
       }},
      {"webview_url", [](WebviewService& s,
                         const Params& p) { return valueOr(s.GetURL(p.Str("window")), "url"); }},
      {"webview_title",
       [](WebviewService& s, const Params& p) {
         return valueOr(s.GetTitle(p.Str("window")), "title");
       }},
      {"webview_screenshot",
       [](WebviewService& s, const Params& p) {
         return valueOr(s.Screenshot(p.Str("window")), "data");
       }},
      {"webview_screenshot_element",
       [](WebviewService& s, const Params& p) {
         return valueOr(s.ScreenshotElement(p.Str("window"), p.Str("selector")), "data");
       }},
      {"webview_scroll",
       [](WebviewService& s, const Params& p) {
         return success(s.Scroll(p.Str("window"), p.Str("selector"), p.Int("x"), p.Int("y")));
       }},
      {"webview_hover",
       [](WebviewService& s, const Params& p) {
         return success(s.Hover(p.Str("window"), p.Str("selector")));
       }},
      {"webview_select",
       [](WebviewService& s, const Params& p) {
         return success(s.Select(p.Str("window"), p.Str("selector"), p.Str("value")));
       }},
      {"webview_check",
       [](WebviewService& s, const Params& p) {
         return success(s.Check(p.Str("window"), p.Str("selector"), p.Bool("checked")));
       }},
      {"webview_element_info",
       [](WebviewService& s, const Params& p) {
         return valueOr(s.GetElementInfo(p.Str("window"), p.Str("selector")), "element");
       }},
      {"webview_computed_style",
       [](WebviewService& s, const Params& p) {
         std::vector<std::string> props;
         if (const json::Value* v = p.Get("properties"); v && v->is_array()) {
           for (const auto& item : v->as_array()) {
             if (item.is_string()) props.emplace_back(item.as_string());
           }
         }
         return valueOr(s.GetComputedStyle(p.Str("window"), p.Str("selector"), props), "styles");
       }},
      {"webview_highlight",
       [](WebviewService& s, const Params& p) {
         return success(s.Highlight(p.Str("window"), p.Str("selector"), p.Int("duration")));
       }},
      {"webview_dom_tree",
       [](WebviewService& s, const Params& p) {
         return valueOr(s.GetDOMTree(p.Str("window"), p.Int("maxDepth")), "tree");
       }},
      {"webview_errors",
       [](WebviewService& s, const Params& p) {
         int64_t limit = p.Int("limit");
         if (limit == 0) limit = 50;
         return one("errors", list(s.GetConsoleMessages("error", limit)));
       }},
      {"webview_performance",
       [](WebviewService& s, const Params& p) {
         return valueOr(s.GetPerformance(p.Str("window")), "performance");
       }},
      {"webview_resources",
       [](WebviewService& s, const Params& p) {
         return valueOr(s.GetResources(p.Str("window")), "resources");
       }},
      {"webview_network",
       [](WebviewService& s, const Params& p) {
         return valueOr(s.GetNetworkRequests(p.Str("window"), p.Int("limit")), "requests");
       }},
      {"webview_network_clear",
       [](WebviewService& s, const Params& p) {
         return success(s.ClearNetworkRequests(p.Str("window")));
       }},
      {"webview_network_inject",
       [](WebviewService& s, const Params& p) {
         return success(s.InjectNetworkInterceptor(p.Str("window")));
       }},
      {"webview_pdf",
       [](WebviewService& s, const Params& p) {
         json::Object options;
         if (std::string f = p.Str("filename"); !f.empty()) options["filename"] = f;
         if (const json::Value* m = p.Get("margin"); m && m->is_number()) {
           options["margin"] = m->to_number<double>();
         }
         return valueOr(s.ExportToPDF(p.Str("window"), options), "data");
       }},
      {"webview_print",
       [](WebviewService& s, const Params& p) { return success(s.PrintToPDF(p.Str("window"))); }},
  };
  return table;
}

}  // namespace

json::Object executeWebviewTool(WebviewService* webview, const BrainToolFn& brain,
                                std::string_view name, const json::Object* params) {
  if (!webview) return one("error", "webview service not available");
  const auto& table = tools();
  if (auto it = table.find(name); it != table.end()) return it->second(*webview, Params(params));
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
