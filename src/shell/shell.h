#pragma once

// The desktop window shell as the application sees it: an application with
// bound services, embedded assets, a tray icon with an attached window and a
// menu, and web-view windows that run scripts. Backends (shell/qt) implement it;
// tests use an in-memory fake. No toolkit header appears here.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace tamo::shell {

class AssetServer;

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
};

// Settings of a web-view window. Unset values keep the backend's defaults
// (resizable, not always on top, no size limits).
struct WindowOptions {
  std::string name;
  std::string title;
  int width = 800;
  int height = 600;
  // A path starting with "/" is resolved against the application's asset handler.
  std::string url;
  bool frameless = false;
  bool hidden = false;
  std::optional<Rgba> background;
};

// An area of a view, in pixels of its page's viewport.
struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// How a page is printed to PDF (US Letter, portrait).
struct PdfOptions {
  double margin_inches = 0.4;  // on every side
};

// What a window shows, as last reported by the engine.
struct WindowState {
  std::string title;  // the window's own title
  int width = 0, height = 0;
  std::string url;         // the page's current URL
  std::string page_title;  // the page's <title>
};

// One request the engine made for a page (seen before it is sent, so without status).
struct NetworkRequest {
  std::string url;
  std::string method;
  std::string type;   // "document", "script", "image", "xhr", ... or "other"
  int64_t ts_ms = 0;  // milliseconds since the epoch
};

// The answer of an asynchronous read-back: called exactly once, on the GUI
// thread, or at once on the calling thread when the window is already gone.
using Reply = std::function<void(Result<std::string>)>;

// A web-view window. Name() is fixed at creation; every other operation may be
// called from any thread and is delivered to the GUI thread, which it never
// blocks.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string Name() const = 0;
  // Runs `script` in the window's current page; its value and exceptions are not observed.
  virtual void ExecJS(std::string script) = 0;
  virtual void SetURL(std::string url) = 0;

  // Runs `script` in the page's own scripting context and replies with its
  // completion value as JSON text ("null" when it has none, its text when it
  // cannot be serialised), or an error with the message of what it threw.
  virtual void Evaluate(std::string script, Reply done) = 0;
  // The view as PNG bytes; `area` crops it to that part of the viewport.
  virtual void Grab(std::optional<Rect> area, Reply done) = 0;
  // The current page printed to PDF bytes.
  virtual void PrintToPdf(PdfOptions opts, Reply done) = 0;
  virtual WindowState State() const = 0;
  // The requests the engine made for this window's pages, oldest first (the
  // most recent 500 are kept).
  virtual std::vector<NetworkRequest> NetworkRequests() const = 0;
  virtual void ClearNetworkRequests() = 0;
};

class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual std::string Label() const = 0;
  // The callback runs on the GUI thread when the item is chosen.
  virtual void OnClick(std::function<void()> fn) = 0;
};

class Menu {
 public:
  virtual ~Menu() = default;
  virtual std::shared_ptr<MenuItem> Add(std::string label) = 0;
};

// A tray icon. A click toggles the attached window: a visible one is hidden, a
// hidden one is placed next to the icon at the offset, shown and focused.
class SystemTray {
 public:
  virtual ~SystemTray() = default;
  virtual void SetTooltip(std::string text) = 0;
  // `png` holds the bytes of a PNG image; the platform tints a template image.
  virtual void SetTemplateIcon(std::string_view png) = 0;
  virtual void AttachWindow(std::shared_ptr<Window> window) = 0;
  virtual void SetWindowOffset(int pixels) = 0;
  virtual void SetMenu(std::shared_ptr<Menu> menu) = 0;
};

struct ServiceOptions {
  std::string name;
  std::string route;
};

// An object whose methods the front-end may call, with an optional start-up hook.
class Service {
 public:
  using Call = std::function<Result<json::Value>(const json::Array& args)>;
  struct Method {
    std::string name;
    Call call;
  };

  virtual ~Service() = default;
  // The name the front-end calls the service by and start-up errors name it by.
  virtual std::string ServiceName() const = 0;
  // The methods the front-end may call (run on the GUI thread).
  virtual std::vector<Method> Methods() { return {}; }
  // Called by Run, in service order, before the event loop; an error fails Run.
  virtual Error ServiceStartup(const Context& ctx, const ServiceOptions& opts);
};

struct BoundService {
  std::shared_ptr<Service> service;
  ServiceOptions options;
};

// Wraps `service` with default options (no name, no route).
BoundService NewService(std::shared_ptr<Service> service);

struct AppOptions {
  std::string name;
  std::string description;
  // macOS only: 1 is "accessory" (no Dock icon, no menu bar of its own).
  int mac_activation_policy = 0;
  bool mac_terminate_after_last_window_closed = true;
  std::string icon;  // PNG bytes; empty for none
  std::vector<BoundService> services;
  std::shared_ptr<const AssetServer> assets;
};

// One console line a page wrote, as the web engine reports it.
struct ConsoleMessage {
  std::string window;
  std::string level;  // "log", "info", "debug", "warn" or "error"
  std::string message;
};

// The application. Create* and Run belong to the thread that created it (the
// main thread); the others may be called from any thread.
class Application {
 public:
  virtual ~Application() = default;

  virtual std::shared_ptr<Window> NewWebviewWindow(const WindowOptions& opts) = 0;
  virtual std::shared_ptr<SystemTray> NewSystemTray() = 0;
  virtual std::shared_ptr<Menu> NewMenu() = 0;
  // Starts the services and runs the event loop until Quit; an error when a
  // service's start-up hook fails (naming the service).
  virtual Error Run() = 0;

  // Ends the event loop; returns once the GUI thread has done so.
  virtual void Quit() = 0;
  // All windows, in no particular order.
  virtual std::vector<std::shared_ptr<Window>> Windows() const = 0;
  // A window of that name (any one of several), or null.
  virtual std::shared_ptr<Window> FindWindow(std::string_view name) const = 0;
  // Receives every page's console lines, in arrival order, on the GUI thread.
  virtual void SetConsoleHandler(std::function<void(const ConsoleMessage&)> fn) = 0;
  // The origin the asset handler's pages have ("tamo://app"), for origin checks.
  virtual std::string AssetOrigin() const = 0;
};

// The process-wide current application, set when a backend creates one.
std::shared_ptr<Application> CurrentApplication();
void SetCurrentApplication(std::shared_ptr<Application> app);

}  // namespace tamo::shell
