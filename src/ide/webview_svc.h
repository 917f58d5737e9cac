#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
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

// Script-driven operations on the application's web views, and the buffer of
// console lines the pages wrote. Every operation may be called from any
// thread; `mu_` is never held across a call into the shell.
class WebviewService : public std::enable_shared_from_this<WebviewService> {
 public:
  // Most lines the console buffer keeps; the oldest go first.
  static constexpr size_t kConsoleCapacity = 1000;

  // Attaches the application and subscribes to its pages' console lines.
  void SetApp(std::shared_ptr<shell::Application> app);
  // Kept for callers that set up console listening explicitly; SetApp does it.
  void SetupConsoleListener() {}

  // The application's windows, in the shell's order: names only (empty title, sizes 0).
  std::vector<WindowInfo> ListWindows() const;

  // Hands `code` to the window; the script's value and exceptions are never observed.
  Result<std::string> ExecJS(std::string_view window, std::string code);
  Error InjectConsoleCapture(std::string_view window);
  Error InjectNetworkInterceptor(std::string_view window);
  // Sets the window's URL as given; the caller checks it.
  Error Navigate(std::string_view window, std::string url);
  // Opens the page's print dialog.
  Error PrintToPDF(std::string_view window);

  Error Click(std::string_view window, std::string_view selector);
  Error Type(std::string_view window, std::string_view selector, std::string_view text);
  // An empty selector scrolls the window itself.
  Error Scroll(std::string_view window, std::string_view selector, int64_t x, int64_t y);
  Error Hover(std::string_view window, std::string_view selector);
  Error Select(std::string_view window, std::string_view selector, std::string_view value);
  Error Check(std::string_view window, std::string_view selector, bool checked);
  // A duration of zero or less means 2000 ms.
  Error Highlight(std::string_view window, std::string_view selector, int64_t duration);

  // The oldest entries whose level equals `level` (any level when empty), at
  // most `limit` of them (100 when `limit` is not positive).
  std::vector<ConsoleEntry> GetConsoleMessages(std::string_view level, int64_t limit) const;
  std::vector<ConsoleEntry> GetErrors(int64_t limit) const;
  void ClearConsole();
  // Appends one line (the engine's console notifications arrive here).
  void AddConsoleEntry(ConsoleEntry e);

  // Page reading needs a debugging-protocol connection, which the service does
  // not have: each of these resolves the window, then fails with
  // "<Operation> requires CDP — not yet implemented".
  Result<json::Value> QuerySelector(std::string_view window, std::string_view selector);
  Result<std::string> GetPageSource(std::string_view window);
  Result<std::string> GetURL(std::string_view window);
  Result<std::string> GetTitle(std::string_view window);
  Result<std::string> Screenshot(std::string_view window);
  Result<std::string> ScreenshotElement(std::string_view window, std::string_view selector);
  Result<json::Value> GetElementInfo(std::string_view window, std::string_view selector);
  Result<json::Value> GetComputedStyle(std::string_view window, std::string_view selector,
                                       const std::vector<std::string>& properties);
  Result<json::Value> GetDOMTree(std::string_view window, int64_t max_depth);
  Result<json::Value> GetPerformance(std::string_view window);
  Result<json::Value> GetResources(std::string_view window);
  Result<json::Value> GetNetworkRequests(std::string_view window, int64_t limit);
  Error ClearNetworkRequests(std::string_view window);
  Result<std::string> ExportToPDF(std::string_view window, const json::Object& options);

 private:
  // "app not initialised" or `window "<name>" not found`.
  Result<std::shared_ptr<shell::Window>> getWindow(std::string_view name) const;
  Error run(std::string_view window, std::string script);
  template <class T>
  Result<T> cdpStub(std::string_view window, std::string_view op);

  mutable std::mutex mu_;
  std::shared_ptr<shell::Application> app_;
  std::deque<ConsoleEntry> console_;
};

// The scripts the service sends, exposed for tests and benchmarks.
std::string ConsoleCaptureScript();
std::string NetworkInterceptorScript();

}  // namespace tamo::ide
