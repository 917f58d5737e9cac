#include "ide/webview_svc.h"

#include <fmt/format.h>

#include <initializer_list>

#include "base/quote.h"

namespace tamo::ide {

namespace {

// Replaces each %s, %d and %t of `tmpl`, in order, by the next argument (already
// in its final text form).
std::string fill(std::string_view tmpl, std::initializer_list<std::string> args) {
  std::string out;
  out.reserve(tmpl.size() + 64);
  auto arg = args.begin();
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '%' && i + 1 < tmpl.size() &&
        (tmpl[i + 1] == 's' || tmpl[i + 1] == 'd' || tmpl[i + 1] == 't') && arg != args.end()) {
      out += *arg++;
      ++i;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}

std::string lit(std::string_view s) { return json::Literal(s); }
std::string num(int64_t v) { return std::to_string(v); }

}  // namespace

json::Value ToJSON(const WindowInfo& w) {
  json::Object o;
  o["name"] = w.Name;
  o["title"] = w.Title;
  o["width"] = w.Width;
  o["height"] = w.Height;
  return o;
}

json::Value ToJSON(const ConsoleEntry& e) {
  json::Object o;
  o["level"] = e.Level;
  o["message"] = e.Message;
  o["timestamp"] = Rfc3339Nano(e.Timestamp, Zone::Local);
  return o;
}

std::string ConsoleCaptureScript() {
  return "(function(){"
         "if(window.__consoleCaptured)return;"
         "window.__consoleCaptured=true;"
         "window.__consoleLog=[];"
         "['log','warn','error','info','debug'].forEach(function(level){"
         "var orig=console[level];"
         "console[level]=function(){"
         "var args=Array.prototype.slice.call(arguments);"
         "window.__consoleLog.push({level:level,message:args.join(' '),ts:Date.now()});"
         "if(window.__consoleLog.length>1000)window.__consoleLog.shift();"
         "return orig.apply(console,args);"
         "};"
         "});"
         "})()";
}

std::string NetworkInterceptorScript() {
  return "(function(){"
         "if(window.__networkCaptured)return;"
         "window.__networkCaptured=true;"
         "window.__networkLog=[];"
         "var origFetch=window.fetch;"
         "window.fetch=function(){"
         "var start=Date.now();"
         "var input=arguments[0];"
         "var url=(input!==null&&typeof input==='object')?input.url:input;"
         "return origFetch.apply(this,arguments).then(function(resp){"
         "window.__networkLog.push({url:url,status:resp.status,duration:Date.now()-start,ts:start})"
         ";"
         "if(window.__networkLog.length>500)window.__networkLog.shift();"
         "return resp;"
         "});"
         "};"
         "})()";
}

void WebviewService::SetApp(std::shared_ptr<shell::Application> app) {
  {
    std::lock_guard lk(mu_);
    app_ = app;
  }
  if (!app) return;
  std::weak_ptr<WebviewService> weak = weak_from_this();
  app->SetConsoleHandler([weak](const shell::ConsoleMessage& m) {
    if (auto self = weak.lock()) {
      self->AddConsoleEntry({m.level, m.message, std::chrono::system_clock::now()});
    }
  });
}

std::vector<WindowInfo> WebviewService::ListWindows() const {
  std::shared_ptr<shell::Application> app;
  {
    std::lock_guard lk(mu_);
    app = app_;
  }
  std::vector<WindowInfo> out;
  if (!app) return out;
  for (const auto& w : app->Windows()) out.push_back({w->Name(), "", 0, 0});
  return out;
}

Result<std::shared_ptr<shell::Window>> WebviewService::getWindow(std::string_view name) const {
  std::shared_ptr<shell::Application> app;
  {
    std::lock_guard lk(mu_);
    app = app_;
  }
  if (!app) return Fail(NewError("app not initialised"));
  if (name.empty()) name = kDefaultWindow;
  auto w = app->FindWindow(name);
  if (!w) return Fail(NewError("window " + Quote(name) + " not found"));
  return w;
}

Error WebviewService::run(std::string_view window, std::string script) {
  auto w = getWindow(window);
  if (!w) return w.error();
  (*w)->ExecJS(std::move(script));
  return {};
}

Result<std::string> WebviewService::ExecJS(std::string_view window, std::string code) {
  if (Error err = run(window, std::move(code))) return Fail(err);
  return std::string();
}

Error WebviewService::InjectConsoleCapture(std::string_view window) {
  return run(window, ConsoleCaptureScript());
}

Error WebviewService::InjectNetworkInterceptor(std::string_view window) {
  return run(window, NetworkInterceptorScript());
}

Error WebviewService::Navigate(std::string_view window, std::string url) {
  auto w = getWindow(window);
  if (!w) return w.error();
  (*w)->SetURL(std::move(url));
  return {};
}

Error WebviewService::PrintToPDF(std::string_view window) { return run(window, "window.print()"); }

Error WebviewService::Click(std::string_view window, std::string_view selector) {
  return run(window, fill("document.querySelector(%s)?.click()", {lit(selector)}));
}

Error WebviewService::Type(std::string_view window, std::string_view selector,
                           std::string_view text) {
  return run(window,
             fill("(function(){var el=document.querySelector(%s);if(el){el.focus();el.value=%s;"
                  "el.dispatchEvent(new Event('input',{bubbles:true}));}})()",
                  {lit(selector), lit(text)}));
}

Error WebviewService::Scroll(std::string_view window, std::string_view selector, int64_t x,
                             int64_t y) {
  if (selector.empty()) return run(window, fill("window.scrollTo(%d,%d)", {num(x), num(y)}));
  return run(window,
             fill("document.querySelector(%s)?.scrollTo(%d,%d)", {lit(selector), num(x), num(y)}));
}

Error WebviewService::Hover(std::string_view window, std::string_view selector) {
  return run(window, fill("document.querySelector(%s)?.dispatchEvent(new "
                          "MouseEvent('mouseover',{bubbles:true}))",
                          {lit(selector)}));
}

Error WebviewService::Select(std::string_view window, std::string_view selector,
                             std::string_view value) {
  return run(window, fill("(function(){var el=document.querySelector(%s);if(el){el.value=%s;"
                          "el.dispatchEvent(new Event('change',{bubbles:true}));}})()",
                          {lit(selector), lit(value)}));
}

Error WebviewService::Check(std::string_view window, std::string_view selector, bool checked) {
  return run(window, fill("(function(){var el=document.querySelector(%s);if(el){el.checked=%t;"
                          "el.dispatchEvent(new Event('change',{bubbles:true}));}})()",
                          {lit(selector), checked ? "true" : "false"}));
}

Error WebviewService::Highlight(std::string_view window, std::string_view selector,
                                int64_t duration) {
  if (duration <= 0) duration = 2000;
  return run(window,
             fill("(function(){var el=document.querySelector(%s);if(el){var old=el.style.outline;"
                  "el.style.outline='3px solid red';setTimeout(function(){el.style.outline=old;},"
                  "%d);}})()",
                  {lit(selector), num(duration)}));
}

std::vector<ConsoleEntry> WebviewService::GetConsoleMessages(std::string_view level,
                                                             int64_t limit) const {
  const size_t want = limit > 0 ? static_cast<size_t>(limit) : 100;
  std::vector<ConsoleEntry> out;
  std::lock_guard lk(mu_);
  for (const auto& e : console_) {
    if (out.size() >= want) break;
    if (level.empty() || e.Level == level) out.push_back(e);
  }
  return out;
}

std::vector<ConsoleEntry> WebviewService::GetErrors(int64_t limit) const {
  return GetConsoleMessages("error", limit);
}

void WebviewService::ClearConsole() {
  std::lock_guard lk(mu_);
  console_.clear();
}

void WebviewService::AddConsoleEntry(ConsoleEntry e) {
  std::lock_guard lk(mu_);
  console_.push_back(std::move(e));
  if (console_.size() > kConsoleCapacity) console_.pop_front();
}

template <class T>
Result<T> WebviewService::cdpStub(std::string_view window, std::string_view op) {
  auto w = getWindow(window);
  if (!w) return Fail(w.error());
  return Fail(NewError(std::string(op) + " requires CDP \u2014 not yet implemented"));
}

Result<json::Value> WebviewService::QuerySelector(std::string_view window, std::string_view) {
  return cdpStub<json::Value>(window, "QuerySelector");
}
Result<std::string> WebviewService::GetPageSource(std::string_view window) {
  return cdpStub<std::string>(window, "GetPageSource");
}
Result<std::string> WebviewService::GetURL(std::string_view window) {
  return cdpStub<std::string>(window, "GetURL");
}
Result<std::string> WebviewService::GetTitle(std::string_view window) {
  return cdpStub<std::string>(window, "GetTitle");
}
Result<std::string> WebviewService::Screenshot(std::string_view window) {
  return cdpStub<std::string>(window, "Screenshot");
}
Result<std::string> WebviewService::ScreenshotElement(std::string_view window, std::string_view) {
  return cdpStub<std::string>(window, "ScreenshotElement");
}
Result<json::Value> WebviewService::GetElementInfo(std::string_view window, std::string_view) {
  return cdpStub<json::Value>(window, "GetElementInfo");
}
Result<json::Value> WebviewService::GetComputedStyle(std::string_view window, std::string_view,
                                                     const std::vector<std::string>&) {
  return cdpStub<json::Value>(window, "GetComputedStyle");
}
Result<json::Value> WebviewService::GetDOMTree(std::string_view window, int64_t) {
  return cdpStub<json::Value>(window, "GetDOMTree");
}
Result<json::Value> WebviewService::GetPerformance(std::string_view window) {
  return cdpStub<json::Value>(window, "GetPerformance");
}
Result<json::Value> WebviewService::GetResources(std::string_view window) {
  return cdpStub<json::Value>(window, "GetResources");
}
Result<json::Value> WebviewService::GetNetworkRequests(std::string_view window, int64_t) {
  return cdpStub<json::Value>(window, "GetNetworkRequests");
}
Error WebviewService::ClearNetworkRequests(std::string_view window) {
  auto r = cdpStub<bool>(window, "ClearNetworkRequests");
  return r.error();
}
Result<std::string> WebviewService::ExportToPDF(std::string_view window, const json::Object&) {
  return cdpStub<std::string>(window, "ExportToPDF");
}

}  // namespace tamo::ide
