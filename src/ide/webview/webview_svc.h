#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time_format.h"
#include "shell/shell.h"

namespace tamo::ide {

// The window an empty window name addresses.
inline constexpr std::string_view kDefaultWindow = "tray-panel";

// One window as listed.
struct WindowInfo {
  std::string Name;
  std::string Title;
  int64_t Width = 0;
  int64_t Height = 0;
};
// {"name","title","width","height"}
json::Value ToJSON(const WindowInfo& w);

// One console line a page wrote.
struct ConsoleEntry {
  std::string Level;
  std::string Message;
  SystemTime Timestamp;
};
// {"level","message","timestamp"}; the time as RFC 3339 with nanoseconds, local zone.
json::Value ToJSON(const ConsoleEntry& e);

// A DOM element to act on: a CSS selector, or a reference ("e12") that a
// page snapshot gave out. A selector converts implicitly.
struct Target {
  Target() = default;
  Target(std::string_view selector) : selector(selector) {}    // NOLINT: implicit on purpose
  Target(const char* selector) : selector(selector) {}         // NOLINT
  Target(const std::string& selector) : selector(selector) {}  // NOLINT
  static Target Ref(std::string_view ref);

  bool Empty() const { return selector.empty() && ref.empty(); }

  std::string selector;
  std::string ref;
};

// What webview_wait_for waits for: a selector to match (or, with `gone`, to
// match nothing), or a text to be shown (or no longer shown).
struct WaitCondition {
  std::string selector;
  std::string text;
  bool gone = false;
};
struct WaitOutcome {
  bool found = false;  // whether the selector matched / the text was shown at the end
  int64_t elapsed_ms = 0;
};

// Operations on the application's web views, and the buffer of console lines
// the pages wrote. Every operation may be called from any thread but the GUI
// thread (read-backs wait for the engine's answer, which the GUI thread
// delivers); `mu_` is never held across a call into the shell.
class WebviewService : public std::enable_shared_from_this<WebviewService> {
 public:
  // Most lines the console buffer keeps; the oldest go first.
  static constexpr size_t kConsoleCapacity = 1000;
  // Longest wait for the engine's answer to one read-back.
  static constexpr std::chrono::milliseconds kReadTimeout{10'000};
  // Largest answer a read-back may give.
  static constexpr size_t kMaxReply = 10u << 20;
  static constexpr int64_t kDefaultWaitMs = 5000;
  static constexpr int64_t kMaxWaitMs = 60000;

  // Attaches the application and subscribes to its pages' console lines.
  void SetApp(std::shared_ptr<shell::Application> app);
  // Kept for callers that set up console listening explicitly; SetApp does it.
  void SetupConsoleListener() {}
  // Tests shorten the wait for the engine.
  void SetReadTimeout(std::chrono::milliseconds t) { read_timeout_ = t; }

  // The application's windows, in the shell's order, with title and size.
  std::vector<WindowInfo> ListWindows() const;

  // Runs `code` and answers its completion value as JSON text; an exception
  // it throws is the error, with its message.
  Result<std::string> ExecJS(std::string_view window, std::string code);
  Error InjectConsoleCapture(std::string_view window);
  Error InjectNetworkInterceptor(std::string_view window);
  // Sets the window's URL as given; the caller checks it.
  Error Navigate(std::string_view window, std::string url);
  // Opens the page's print dialog.
  Error PrintToPDF(std::string_view window);

  // DOM actions: each fails with "no element matches selector %q" (or ref)
  // when nothing matched, and with the page's message when the script threw.
  Error Click(std::string_view window, const Target& target);
  Error Type(std::string_view window, const Target& target, std::string_view text);
  // An empty target scrolls the window itself.
  Error Scroll(std::string_view window, const Target& target, int64_t x, int64_t y);
  Error Hover(std::string_view window, const Target& target);
  Error Select(std::string_view window, const Target& target, std::string_view value);
  Error Check(std::string_view window, const Target& target, bool checked);
  // A duration of zero or less means 2000 ms.
  Error Highlight(std::string_view window, const Target& target, int64_t duration);

  // The oldest entries whose level equals `level` (any level when empty), at
  // most `limit` of them (100 when `limit` is not positive).
  std::vector<ConsoleEntry> GetConsoleMessages(std::string_view level, int64_t limit) const;
  std::vector<ConsoleEntry> GetErrors(int64_t limit) const;
  void ClearConsole();
  // Appends one line (the engine's console notifications arrive here).
  void AddConsoleEntry(ConsoleEntry e);

  // Read-backs. Each waits at most kReadTimeout for the engine (then an
  // error naming the operation) and refuses answers above kMaxReply.
  Result<json::Value> QuerySelector(std::string_view window, const Target& target);
  Result<std::string> GetPageSource(std::string_view window);
  Result<std::string> GetURL(std::string_view window);
  Result<std::string> GetTitle(std::string_view window);
  // PNG, base64.
  Result<std::string> Screenshot(std::string_view window);
  // The element's box, scrolled into view first when it is not wholly visible.
  Result<std::string> ScreenshotElement(std::string_view window, const Target& target);
  Result<json::Value> GetElementInfo(std::string_view window, const Target& target);
  // All computed properties when `properties` is empty.
  Result<json::Value> GetComputedStyle(std::string_view window, const Target& target,
                                       const std::vector<std::string>& properties);
  // A depth of zero or less means the default bound.
  Result<json::Value> GetDOMTree(std::string_view window, int64_t max_depth);
  Result<json::Value> GetPerformance(std::string_view window);
  Result<json::Value> GetResources(std::string_view window);
  // The requests the engine made, the most recent `limit` (all when not positive).
  Result<json::Value> GetNetworkRequests(std::string_view window, int64_t limit);
  Error ClearNetworkRequests(std::string_view window);
  // "data:application/pdf;base64,..."; options: "margin" (inches, every side).
  Result<std::string> ExportToPDF(std::string_view window, const json::Object& options);

  // The page as an accessibility-style tree; actionable nodes carry a "ref"
  // that the DOM actions take in place of a selector.
  Result<json::Value> Snapshot(std::string_view window);
  // Polls until the condition holds or `timeout_ms` (default 5000, at most
  // 60000) has passed; the timeout is an error saying what was still seen.
  Result<WaitOutcome> WaitFor(std::string_view window, const WaitCondition& cond,
                              int64_t timeout_ms);

 private:
  // "app not initialised" or `window "<name>" not found`.
  Result<std::shared_ptr<shell::Window>> getWindow(std::string_view name) const;
  Error run(std::string_view window, std::string script);
  // Waits for one answer of the shell, bounded in time (read_timeout_, or
  // `limit` when shorter) and size.
  Result<std::string> await(std::string_view op, const std::function<void(shell::Reply)>& start,
                            std::optional<std::chrono::milliseconds> limit = {}) const;
  Result<std::string> evaluate(std::string_view op, shell::Window& w, std::string script,
                               std::optional<std::chrono::milliseconds> limit = {}) const;
  // The bytes base64-encoded behind `prefix`, unless that is larger than kMaxReply.
  static Result<std::string> encoded(std::string_view op, std::string_view prefix,
                                     Result<std::string> bytes);
  Result<json::Value> evaluateJSON(std::string_view op, std::string_view window,
                                   std::string script);
  Result<json::Value> onElement(std::string_view op, std::string_view window, const Target& target,
                                std::string script);
  Error act(std::string_view op, std::string_view window, const Target& target,
            std::string_view action);

  mutable std::mutex mu_;
  std::shared_ptr<shell::Application> app_;
  std::deque<ConsoleEntry> console_;
  std::chrono::milliseconds read_timeout_ = kReadTimeout;
};

// The scripts the service sends, exposed for tests and benchmarks.
std::string ConsoleCaptureScript();
std::string NetworkInterceptorScript();

}  // namespace tamo::ide
