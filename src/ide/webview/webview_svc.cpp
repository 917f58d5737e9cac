#include "ide/webview/webview_svc.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <initializer_list>
#include <optional>
#include <thread>

#include "base/quote.h"
#include "base/strings.h"
#include "ide/webview/webview_page_scripts.h"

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

// The script expression that finds the target element, or null.
std::string findExpr(const Target& t) {
  if (t.selector.empty() && !t.ref.empty()) return page::FindByRef(t.ref);
  return "document.querySelector(" + lit(t.selector) + ")";
}
std::string findAllExpr(const Target& t) {
  if (t.selector.empty() && !t.ref.empty())
    return "[" + page::FindByRef(t.ref) + "].filter(Boolean)";
  return "Array.from(document.querySelectorAll(" + lit(t.selector) + "))";
}
Error noMatch(const Target& t) {
  if (t.selector.empty() && !t.ref.empty()) {
    return NewError("no element matches ref " + Quote(t.ref));
  }
  return NewError("no element matches selector " + Quote(t.selector));
}

// The answer state of one read-back, shared with the shell's reply so that a
// late reply after the timeout finds it still alive.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<std::string>> answer;
};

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

Target Target::Ref(std::string_view ref) {
  Target t;
  t.ref = std::string(ref);
  return t;
}

std::vector<WindowInfo> WebviewService::ListWindows() const {
  std::shared_ptr<shell::Application> app;
  {
    std::lock_guard lk(mu_);
    app = app_;
  }
  std::vector<WindowInfo> out;
  if (!app) return out;
  for (const auto& w : app->Windows()) {
    shell::WindowState st = w->State();
    out.push_back({w->Name(), st.title, st.width, st.height});
  }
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

Result<std::string> WebviewService::await(std::string_view op,
                                          const std::function<void(shell::Reply)>& start,
                                          std::optional<std::chrono::milliseconds> limit) const {
  const std::chrono::milliseconds wait = limit ? std::min(*limit, read_timeout_) : read_timeout_;
  auto p = std::make_shared<Pending>();
  start([p](Result<std::string> r) {
    {
      std::lock_guard lk(p->mu);
      if (p->answer) return;
      p->answer = std::move(r);
    }
    p->cv.notify_all();
  });
  std::unique_lock lk(p->mu);
  if (!p->cv.wait_for(lk, wait, [&] { return p->answer.has_value(); })) {
    return Fail(
        NewError(fmt::format("{}: the web view did not answer within {} ms", op, wait.count())));
  }
  Result<std::string> r = std::move(*p->answer);
  if (r && r->size() > kMaxReply) {
    return Fail(NewError(fmt::format("{}: the answer is larger than {} bytes", op, kMaxReply)));
  }
  return r;
}

Result<std::string> WebviewService::encoded(std::string_view op, std::string_view prefix,
                                            Result<std::string> bytes) {
  if (!bytes) return bytes;
  if (prefix.size() + (bytes->size() + 2) / 3 * 4 > kMaxReply) {
    return Fail(NewError(fmt::format("{}: the answer is larger than {} bytes", op, kMaxReply)));
  }
  return std::string(prefix) + Base64Encode(*bytes);
}

Result<std::string> WebviewService::evaluate(std::string_view op, shell::Window& w,
                                             std::string script,
                                             std::optional<std::chrono::milliseconds> limit) const {
  return await(
      op, [&](shell::Reply done) { w.Evaluate(std::move(script), std::move(done)); }, limit);
}

Result<json::Value> WebviewService::evaluateJSON(std::string_view op, std::string_view window,
                                                 std::string script) {
  auto w = getWindow(window);
  if (!w) return Fail(w.error());
  auto text = evaluate(op, **w, std::move(script));
  if (!text) return Fail(text.error());
  auto v = json::Parse(*text);
  if (!v) return Fail(NewError(std::string(op) + ": the page answered with invalid JSON"));
  return std::move(*v);
}

// Page scripts about one element answer false when it does not exist.
Result<json::Value> WebviewService::onElement(std::string_view op, std::string_view window,
                                              const Target& target, std::string script) {
  auto v = evaluateJSON(op, window, std::move(script));
  if (!v) return v;
  if (v->is_bool() && !v->as_bool()) return Fail(noMatch(target));
  return v;
}

Error WebviewService::act(std::string_view op, std::string_view window, const Target& target,
                          std::string_view action) {
  auto v = onElement(op, window, target, page::Act(findExpr(target), action));
  return v ? Error() : v.error();
}

Result<std::string> WebviewService::ExecJS(std::string_view window, std::string code) {
  auto w = getWindow(window);
  if (!w) return Fail(w.error());
  return evaluate("ExecJS", **w, std::move(code));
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

Error WebviewService::Click(std::string_view window, const Target& target) {
  return act("Click", window, target, "el.click()");
}

Error WebviewService::Type(std::string_view window, const Target& target, std::string_view text) {
  return act("Type", window, target,
             fill("el.focus();el.value=%s;el.dispatchEvent(new Event('input',{bubbles:true}))",
                  {lit(text)}));
}

Error WebviewService::Scroll(std::string_view window, const Target& target, int64_t x, int64_t y) {
  if (target.Empty()) {
    auto w = getWindow(window);
    if (!w) return w.error();
    auto r = evaluate("Scroll", **w, fill("window.scrollTo(%d,%d)", {num(x), num(y)}));
    return r ? Error() : r.error();
  }
  return act("Scroll", window, target, fill("el.scrollTo(%d,%d)", {num(x), num(y)}));
}

Error WebviewService::Hover(std::string_view window, const Target& target) {
  return act("Hover", window, target,
             "el.dispatchEvent(new MouseEvent('mouseover',{bubbles:true}))");
}

Error WebviewService::Select(std::string_view window, const Target& target,
                             std::string_view value) {
  return act(
      "Select", window, target,
      fill("el.value=%s;el.dispatchEvent(new Event('change',{bubbles:true}))", {lit(value)}));
}

Error WebviewService::Check(std::string_view window, const Target& target, bool checked) {
  return act("Check", window, target,
             fill("el.checked=%t;el.dispatchEvent(new Event('change',{bubbles:true}))",
                  {checked ? "true" : "false"}));
}

Error WebviewService::Highlight(std::string_view window, const Target& target, int64_t duration) {
  if (duration <= 0) duration = 2000;
  return act("Highlight", window, target,
             fill("var old=el.style.outline;el.style.outline='3px solid red';"
                  "setTimeout(function(){el.style.outline=old;},%d)",
                  {num(duration)}));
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

Result<json::Value> WebviewService::QuerySelector(std::string_view window, const Target& target) {
  return evaluateJSON("QuerySelector", window, page::Describe(findAllExpr(target)));
}

namespace {

Result<std::string> asString(Result<json::Value> v, std::string_view op) {
  if (!v) return Fail(v.error());
  if (!v->is_string()) return Fail(NewError(std::string(op) + ": the page gave no text"));
  return std::string(v->as_string());
}

}  // namespace

Result<std::string> WebviewService::GetPageSource(std::string_view window) {
  return asString(evaluateJSON("GetPageSource", window, page::Source()), "GetPageSource");
}

Result<std::string> WebviewService::GetURL(std::string_view window) {
  auto w = getWindow(window);
  if (!w) return Fail(w.error());
  return (*w)->State().url;
}

Result<std::string> WebviewService::GetTitle(std::string_view window) {
  auto w = getWindow(window);
  if (!w) return Fail(w.error());
  return (*w)->State().page_title;
}

Result<std::string> WebviewService::Screenshot(std::string_view window) {
  auto w = getWindow(window);
  if (!w) return Fail(w.error());
  return encoded("Screenshot", "", await("Screenshot", [&](shell::Reply done) {
                   (*w)->Grab(std::nullopt, std::move(done));
                 }));
}

Result<std::string> WebviewService::ScreenshotElement(std::string_view window,
                                                      const Target& target) {
  auto w = getWindow(window);
  if (!w) return Fail(w.error());
  auto box = onElement("ScreenshotElement", window, target,
                       page::ElementBox(findExpr(target), /*scroll=*/true));
  if (!box) return Fail(box.error());
  if (box->is_object() && box->as_object().contains("scrolled") &&
      box->as_object().at("scrolled").is_bool() && box->as_object().at("scrolled").as_bool()) {
    // Let the engine paint the scrolled page before it is captured.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    box = onElement("ScreenshotElement", window, target,
                    page::ElementBox(findExpr(target), /*scroll=*/false));
    if (!box) return Fail(box.error());
  }
  auto num = [&](const char* k) -> double {
    if (!box->is_object()) return 0;
    const json::Value* v = box->as_object().if_contains(k);
    return v && v->is_number() ? v->to_number<double>() : 0;
  };
  const int left = static_cast<int>(std::floor(num("x")));
  const int top = static_cast<int>(std::floor(num("y")));
  const int right = static_cast<int>(std::ceil(num("right")));
  const int bottom = static_cast<int>(std::ceil(num("bottom")));
  if (right <= left || bottom <= top) {
    return Fail(NewError("ScreenshotElement: the element has no visible area"));
  }
  shell::Rect area{left, top, right - left, bottom - top};
  return encoded("ScreenshotElement", "", await("ScreenshotElement", [&](shell::Reply done) {
                   (*w)->Grab(area, std::move(done));
                 }));
}

Result<json::Value> WebviewService::GetElementInfo(std::string_view window, const Target& target) {
  return onElement("GetElementInfo", window, target, page::ElementInfo(findExpr(target)));
}

Result<json::Value> WebviewService::GetComputedStyle(std::string_view window, const Target& target,
                                                     const std::vector<std::string>& properties) {
  return onElement("GetComputedStyle", window, target,
                   page::ComputedStyle(findExpr(target), properties));
}

Result<json::Value> WebviewService::GetDOMTree(std::string_view window, int64_t max_depth) {
  return evaluateJSON("GetDOMTree", window, page::DomTree(max_depth));
}

Result<json::Value> WebviewService::GetPerformance(std::string_view window) {
  return evaluateJSON("GetPerformance", window, page::Performance());
}

Result<json::Value> WebviewService::GetResources(std::string_view window) {
  return evaluateJSON("GetResources", window, page::Resources());
}

Result<json::Value> WebviewService::GetNetworkRequests(std::string_view window, int64_t limit) {
  auto w = getWindow(window);
  if (!w) return Fail(w.error());
  std::vector<shell::NetworkRequest> all = (*w)->NetworkRequests();
  size_t first = 0;
  if (limit > 0 && static_cast<uint64_t>(limit) < all.size()) {
    first = all.size() - static_cast<size_t>(limit);
  }
  json::Array out;
  for (size_t i = first; i < all.size(); ++i) {
    json::Object o;
    o["url"] = all[i].url;
    o["method"] = all[i].method;
    o["type"] = all[i].type;
    o["ts"] = all[i].ts_ms;
    out.push_back(std::move(o));
  }
  return json::Value(std::move(out));
}

Error WebviewService::ClearNetworkRequests(std::string_view window) {
  auto w = getWindow(window);
  if (!w) return w.error();
  (*w)->ClearNetworkRequests();
  return {};
}

Result<std::string> WebviewService::ExportToPDF(std::string_view window,
                                                const json::Object& options) {
  auto w = getWindow(window);
  if (!w) return Fail(w.error());
  shell::PdfOptions opts;
  if (const json::Value* m = options.if_contains("margin"); m && m->is_number()) {
    opts.margin_inches = m->to_number<double>();
    // A US Letter page is 8.5 inches wide: margins of 4 inches leave nothing to print on.
    if (!(opts.margin_inches >= 0 && opts.margin_inches < 4)) {
      return Fail(NewError("ExportToPDF: margin must be at least 0 and less than 4 inches"));
    }
  }
  return encoded(
      "ExportToPDF", "data:application/pdf;base64,",
      await("ExportToPDF", [&](shell::Reply done) { (*w)->PrintToPdf(opts, std::move(done)); }));
}

Result<json::Value> WebviewService::Snapshot(std::string_view window) {
  return evaluateJSON("Snapshot", window, page::Snapshot());
}

Result<WaitOutcome> WebviewService::WaitFor(std::string_view window, const WaitCondition& cond,
                                            int64_t timeout_ms) {
  if (cond.selector.empty() == cond.text.empty()) {
    return Fail(NewError("WaitFor: give either a selector or a text"));
  }
  if (timeout_ms <= 0) timeout_ms = kDefaultWaitMs;
  timeout_ms = std::min(timeout_ms, kMaxWaitMs);
  auto w = getWindow(window);
  if (!w) return Fail(w.error());
  const std::string script =
      cond.selector.empty() ? page::TextShown(cond.text) : page::SelectorPresent(cond.selector);
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::milliseconds(timeout_ms);
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
  };
  bool found = false;
  for (;;) {
    // An answer that does not come (a page between two documents) counts as "not yet".
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (auto text =
            evaluate("WaitFor", **w, script, std::max(left, std::chrono::milliseconds(1)))) {
      auto v = json::Parse(*text);
      if (v && v->is_object()) {
        const json::Object& o = v->as_object();
        if (const json::Value* bad = o.if_contains("bad"); bad && bad->is_string()) {
          return Fail(NewError(std::string(bad->as_string())));
        }
        const json::Value* ok = o.if_contains("ok");
        found = ok && ok->is_bool() && ok->as_bool();
        if (found != cond.gone) return WaitOutcome{found, elapsed()};
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(50), deadline - now));
  }
  std::string what =
      cond.selector.empty()
          ? "text " + Quote(cond.text) + (cond.gone ? " to be hidden" : " to be shown")
          : "selector " + Quote(cond.selector) +
                (cond.gone ? " to match nothing" : " to match an element");
  std::string seen = cond.selector.empty() ? (found ? "it is still shown" : "it is not shown")
                                           : (found ? "it still matches" : "it matches nothing");
  return Fail(NewError(
      fmt::format("WaitFor: timed out after {} ms waiting for {}; {}", timeout_ms, what, seen)));
}

}  // namespace tamo::ide
