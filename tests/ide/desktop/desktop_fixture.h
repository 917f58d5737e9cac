#pragma once

// The running desktop program for end-to-end tests: a fresh Xvfb with a tray
// host (so that the tray icon docks and takes real clicks), a local server for
// test pages, and the program itself with its own HOME. Tests drive it as an
// agent and a user would: through the tool server on 127.0.0.1:9877 and
// through the tray.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "support/files.h"
#include "support/program/program.h"

namespace tamo::desktop_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using tamo::testing::Eventually;
using tamo::testing::Program;
using tamo::testing::ProgramOptions;
using tamo::testing::ReadFile;

// The options of every process the tests start: the test's environment with
// changes, and a process group of its own, killed whole.
inline ProgramOptions childOptions(fs::path log = {}, int extra_fd = -1) {
  return {.inherit_env = true, .log = std::move(log), .extra_fd = extra_fd, .own_group = true};
}

// Requests that the test page sends back ("/report?e=...").
class Reports {
 public:
  void Add(std::string r) {
    {
      std::lock_guard lk(mu_);
      seen_.push_back(std::move(r));
    }
    cv_.notify_all();
  }
  bool WaitFor(const std::string& r, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return has(r); });
  }
  bool Has(const std::string& r) {
    std::lock_guard lk(mu_);
    return has(r);
  }
  std::string All() {
    std::lock_guard lk(mu_);
    std::string s;
    for (const auto& r : seen_) s += r + "|";
    return s;
  }

 private:
  bool has(const std::string& r) const {
    return std::find(seen_.begin(), seen_.end(), r) != seen_.end();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

// The page the tool tests drive ("/page"); its script reports events as "/report?e=...".
inline constexpr const char* kPage = R"html(<!DOCTYPE html>
<html><head><title>e2e page</title></head><body>
<button id="b" data-label='say "hi" <now>' onclick="report('click')">Go</button>
<input id="t" oninput="report('type:'+this.value)">
<select id="s" onchange="report('select:'+this.value)">
  <option value="a">A</option><option value="b&quot;2">B</option></select>
<input type="checkbox" id="c" onchange="report('check:'+this.checked)">
<div id="box" style="height:100px;overflow:auto"><div style="height:3000px">tall</div></div>
<script>
function report(s){ fetch('/report?e='+encodeURIComponent(s)); }
console.log('page loaded', 42);
console.warn('page warning');
report('loaded');
</script></body></html>
)html";

struct Window {
  long id;
  int x, y, w, h;
};

// The running desktop program with its display, tray host and test page server.
class Desktop {
 public:
  explicit Desktop(bool hold_port = false) {
    dir_ = fs::temp_directory_path() / ("tamo-desktop-e2e-" + std::to_string(getpid()));
    fs::create_directories(dir_ / "home");
    if (hold_port) holdPort();
  }
  ~Desktop() {
    app_.reset();
    trayer_.reset();
    xvfb_.reset();
    if (port_fd_ >= 0) close(port_fd_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Serves `body` at `path` of the page server; call before Start.
  void AddPage(const std::string& path, std::string content_type, std::string body) {
    pages_.Handle(path, [content_type = std::move(content_type), body = std::move(body)](
                            const net::Request&, net::Response& resp) {
      resp.headers.Set("Content-Type", content_type);
      resp.body = body;
    });
  }

  // Starts everything; false (with a message) when something did not come up.
  // `env` adds to or (with an empty value, removes from) the program's environment.
  ::testing::AssertionResult Start(std::map<std::string, std::string> extra_env = {}) {
    if (auto r = startDisplay(); !r) return r;
    pages_.Handle("/page", [](const net::Request&, net::Response& resp) {
      resp.headers.Set("Content-Type", "text/html; charset=utf-8");
      resp.body = kPage;
    });
    pages_.Handle("/report", [this](const net::Request& req, net::Response& resp) {
      reports.Add(req.Query("e"));
      resp.body = "ok";
    });
    if (Error e = pages_.Listen("127.0.0.1:0")) return ::testing::AssertionFailure() << e.Text();

    std::map<std::string, std::string> env{
        {"DISPLAY", display_},
        {"WAYLAND_DISPLAY", ""},
        {"HOME", (dir_ / "home").string()},
        {"XDG_RUNTIME_DIR", ""},
        // Memory tools must not reach anything outside the test.
        {"TAMO_API_URL", "http://127.0.0.1:9"},
    };
    // Under AddressSanitizer: the web engine's own allocator frees with sizes
    // that the checker takes for a type mismatch (inside the engine, not ours).
    if (const char* asan = std::getenv("ASAN_OPTIONS")) {
      env["ASAN_OPTIONS"] = std::string(asan) + ":new_delete_type_mismatch=0";
    } else {
      env["ASAN_OPTIONS"] = "new_delete_type_mismatch=0";
    }
    for (auto& [k, v] : extra_env) env[k] = v;
    app_.emplace(std::vector<std::string>{TAMO_DESKTOP_APP}, env, childOptions(dir_ / "app.log"));
    if (!app_->Started()) {
      return ::testing::AssertionFailure() << "cannot start " << TAMO_DESKTOP_APP;
    }
    return ::testing::AssertionSuccess();
  }

  // Waits for a line of the program's log containing `text`.
  bool WaitLog(const std::string& text, std::chrono::milliseconds timeout = 30s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (Log().find(text) != std::string::npos) return true;
      if (!app_ || !app_->Running()) return Log().find(text) != std::string::npos;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::string Log() const { return ReadFile(dir_ / "app.log"); }

  // The line above is written just before the listener binds: wait for it to answer.
  bool WaitHealthy() {
    net::ClientRequest req{"GET", "http://127.0.0.1:9877/health", {}, ""};
    for (int i = 0; i < 100; ++i) {
      if (Log().find("MCP HTTP server error") != std::string::npos) return false;
      auto r = client_.Do(Context::Background(), req);
      if (r && r->status == 200) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  net::ClientResponse Http(const std::string& method, const std::string& path,
                           const std::string& body = "",
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
    net::ClientRequest req{method, "http://127.0.0.1:9877" + path, {}, body};
    for (auto& [k, v] : headers) req.headers.Set(k, v);
    auto r = client_.Do(Context::Background(), req);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : net::ClientResponse{};
  }
  std::string Call(const std::string& tool, json::Object params = {}) {
    json::Object o;
    o["params"] = std::move(params);
    o["tool"] = tool;
    auto r = Http("POST", "/mcp/call", json::Write(o));
    EXPECT_EQ(r.status, 200) << tool << ": " << r.body;
    return r.body;
  }
  // Polls webview_console until a message contains `text`.
  bool WaitConsole(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    return Eventually([&] { return Call("webview_console").find(text) != std::string::npos; },
                      timeout);
  }

  // A call's reply as a JSON object (empty when it is not one).
  json::Object CallObject(const std::string& tool, json::Object params = {}) {
    auto v = json::Parse(Call(tool, std::move(params)));
    if (!v || !v->is_object()) return {};
    return v->as_object();
  }

  std::string PageURL(const std::string& path = "/page") const {
    return "http://" + pages_.Addr() + path;
  }

  // The program's X windows (panel, tray icon, menu): their class is the
  // application's name.
  std::vector<Window> Windows(bool visible_only) {
    std::vector<Window> out;
    std::string ids = sh(std::string("xdotool search ") + (visible_only ? "--onlyvisible " : "") +
                         "--class '^Tamo IDE$'");
    std::istringstream in(ids);
    long id;
    while (in >> id) {
      std::string geo = sh("xdotool getwindowgeometry --shell " + std::to_string(id));
      Window w{id, 0, 0, 0, 0};
      std::istringstream g(geo);
      std::string line;
      while (std::getline(g, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string k = line.substr(0, eq);
        int v = std::atoi(line.c_str() + eq + 1);
        if (k == "X") w.x = v;
        if (k == "Y") w.y = v;
        if (k == "WIDTH") w.w = v;
        if (k == "HEIGHT") w.h = v;
      }
      out.push_back(w);
    }
    return out;
  }
  // Waits for the docked tray icon (a small window of the program).
  std::optional<Window> TrayIcon(std::chrono::milliseconds timeout = 15s) {
    return WaitWindow([](const Window& w) { return w.w > 4 && w.w <= 64 && w.h > 4 && w.h <= 64; },
                      timeout);
  }
  // Waits for a visible window of the program that `match` takes.
  template <class Match>
  std::optional<Window> WaitWindow(Match match, std::chrono::milliseconds timeout) {
    std::optional<Window> found;
    Eventually(
        [&] {
          for (const auto& w : Windows(true)) {
            if (match(w)) {
              found = w;
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }
  bool PanelVisible() {
    for (const auto& w : Windows(true)) {
      if (w.w == 380 && w.h == 480) return true;
    }
    return false;
  }
  void Click(int x, int y, int button) {
    sh("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click " +
       std::to_string(button));
  }
  // Chooses "Quit" in the tray menu, as a user does: right-click the icon, then
  // click the menu's only item.
  ::testing::AssertionResult QuitFromTray() {
    auto icon = TrayIcon();
    if (!icon) return ::testing::AssertionFailure() << "no tray icon";
    Click(icon->x + icon->w / 2, icon->y + icon->h / 2, 3);
    auto menu = WaitWindow(
        [&](const Window& w) {
          bool is_icon = w.id == icon->id, is_panel = w.w == 380 && w.h == 480;
          return !is_icon && !is_panel && w.w >= 20 && w.h >= 10 && w.h < 100;
        },
        5s);
    if (!menu) return ::testing::AssertionFailure() << "the tray menu did not open";
    Click(menu->x + menu->w / 2, menu->y + menu->h / 2, 1);
    return ::testing::AssertionSuccess();
  }

  // The program; Start must have succeeded.
  Program& App() { return *app_; }
  Reports reports;

 private:
  ::testing::AssertionResult startDisplay() {
    int fds[2];
    if (pipe(fds) != 0) return ::testing::AssertionFailure() << "pipe";
    xvfb_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24",
                                           "-nolisten", "tcp"},
                  std::map<std::string, std::string>{}, childOptions(dir_ / "xvfb.log", fds[1]));
    close(fds[1]);
    if (!xvfb_->Started()) {
      close(fds[0]);
      return ::testing::AssertionFailure() << "cannot start Xvfb";
    }
    std::string num;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') num += c;
    close(fds[0]);
    if (num.empty()) return ::testing::AssertionFailure() << "Xvfb gave no display";
    display_ = ":" + num;
    // The tray host must own the tray before the program looks for one. On a
    // loaded two-core machine (sanitizer builds in CI) it can take several
    // seconds; a tray host that dies while starting is started again.
    for (int attempt = 0; attempt < 3; ++attempt) {
      trayer_.reset();
      trayer_.emplace(
          std::vector<std::string>{"trayer", "--edge", "top", "--align", "right", "--widthtype",
                                   "pixel", "--width", "120", "--height", "24"},
          std::map<std::string, std::string>{{"DISPLAY", display_}},
          childOptions(dir_ / "trayer.log"));
      if (!trayer_->Started()) return ::testing::AssertionFailure() << "cannot start trayer";
      for (int i = 0; i < 1200 && trayer_->Running(); ++i) {
        if (!sh("xdotool search --class trayer").empty()) return ::testing::AssertionSuccess();
        std::this_thread::sleep_for(50ms);
      }
      if (trayer_->Running()) break;
    }
    return ::testing::AssertionFailure()
           << "trayer did not come up (" << (trayer_->Running() ? "running" : "exited") << ", Xvfb "
           << (xvfb_->Running() ? "running" : "exited")
           << "); trayer's output: " << ReadFile(dir_ / "trayer.log")
           << "; Xvfb's output: " << ReadFile(dir_ / "xvfb.log");
  }

  void holdPort() {
    port_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(port_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9877);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(port_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(port_fd_, 4) != 0) {
      ADD_FAILURE() << "cannot take 127.0.0.1:9877 for the test";
    }
  }

  std::string sh(const std::string& cmd) {
    std::string full = "DISPLAY=" + display_ + " " + cmd + " 2>/dev/null";
    std::string out;
    if (FILE* p = popen(full.c_str(), "r")) {
      char buf[512];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      pclose(p);
    }
    return out;
  }

  fs::path dir_;
  std::string display_;
  std::optional<Program> xvfb_, trayer_, app_;
  net::HttpServer pages_;
  net::HttpClient client_;
  int port_fd_ = -1;
};

inline json::Object params(std::initializer_list<std::pair<const char*, json::Value>> kv) {
  json::Object o;
  for (const auto& [k, v] : kv) o[k] = v;
  return o;
}

}  // namespace tamo::desktop_test
