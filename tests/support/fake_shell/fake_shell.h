#pragma once

// An in-memory window shell for tests: windows record every script and URL
// they are given, Run starts the services as a backend does and then waits for
// Quit, and console lines can be fed in as a page would write them.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/bindings.h"
#include "shell/shell.h"

namespace tamo::shell::fake {

// Evaluate, Grab and PrintToPdf answer through the functions a test sets
// (each records what it was asked), on the calling thread. Without one they
// do not answer, like a page that hangs, until AnswerPending.
class FakeWindow : public Window {
 public:
  using Evaluator = std::function<Result<std::string>(const std::string& script)>;
  using Grabber = std::function<Result<std::string>(const std::optional<Rect>& area)>;
  using Printer = std::function<Result<std::string>(const PdfOptions& opts)>;

  explicit FakeWindow(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  void ExecJS(std::string script) override;
  void SetURL(std::string url) override;
  void Evaluate(std::string script, Reply done) override;
  void Grab(std::optional<Rect> area, Reply done) override;
  void PrintToPdf(PdfOptions opts, Reply done) override;
  WindowState State() const override;
  std::vector<NetworkRequest> NetworkRequests() const override;
  void ClearNetworkRequests() override;

  // Scripts given to ExecJS and Evaluate, in order.
  std::vector<std::string> Scripts() const;
  // The latest of them, "" before any.
  std::string LastScript() const;
  std::vector<std::string> Urls() const;
  std::vector<std::optional<Rect>> Grabs() const;
  std::vector<PdfOptions> Prints() const;

  void OnEvaluate(Evaluator fn);
  void OnGrab(Grabber fn);
  void OnPrint(Printer fn);
  // Answers every read-back still waiting, in order.
  void AnswerPending(const Result<std::string>& r);
  void SetState(WindowState s);
  void AddRequest(NetworkRequest r);

 private:
  void hold(Reply done);

  const std::string name_;
  mutable std::mutex mu_;
  std::vector<std::string> scripts_;
  std::vector<std::string> urls_;
  std::vector<std::optional<Rect>> grabs_;
  std::vector<PdfOptions> prints_;
  Evaluator eval_;
  Grabber grab_;
  Printer print_;
  WindowState state_;
  std::vector<NetworkRequest> requests_;
  std::vector<Reply> pending_;
};

class FakeMenuItem : public MenuItem {
 public:
  explicit FakeMenuItem(std::string label) : label_(std::move(label)) {}
  std::string Label() const override { return label_; }
  void OnClick(std::function<void()> fn) override { fn_ = std::move(fn); }
  // Chooses the item, as a user would.
  void Click() const {
    if (fn_) fn_();
  }

 private:
  std::string label_;
  std::function<void()> fn_;
};

class FakeMenu : public Menu {
 public:
  std::shared_ptr<MenuItem> Add(std::string label) override;
  std::vector<std::shared_ptr<FakeMenuItem>> items;
};

class FakeTray : public SystemTray {
 public:
  void SetTooltip(std::string text) override { tooltip = std::move(text); }
  void SetTemplateIcon(std::string_view png) override { icon = std::string(png); }
  void AttachWindow(std::shared_ptr<Window> w) override { window = std::move(w); }
  void SetWindowOffset(int pixels) override { offset = pixels; }
  void SetMenu(std::shared_ptr<Menu> m) override { menu = std::move(m); }

  std::string tooltip, icon;
  std::shared_ptr<Window> window;
  int offset = 0;
  std::shared_ptr<Menu> menu;
};

class FakeApplication : public Application {
 public:
  explicit FakeApplication(AppOptions opts = {}) : opts_(std::move(opts)) {}

  std::shared_ptr<Window> NewWebviewWindow(const WindowOptions& opts) override;
  std::shared_ptr<SystemTray> NewSystemTray() override;
  std::shared_ptr<Menu> NewMenu() override;
  // Starts the services like a backend, then blocks until Quit.
  Error Run() override;
  void Quit() override;
  std::vector<std::shared_ptr<Window>> Windows() const override;
  std::shared_ptr<Window> FindWindow(std::string_view name) const override;
  void SetConsoleHandler(std::function<void(const ConsoleMessage&)> fn) override;
  std::string AssetOrigin() const override { return "tamo://app"; }

  // Test helpers.
  std::shared_ptr<FakeWindow> AddWindow(std::string name);
  void EmitConsole(const ConsoleMessage& m);
  std::vector<WindowOptions> CreatedWindows() const;
  std::vector<std::shared_ptr<FakeTray>> Trays() const;
  const Bindings& Bound() const { return bindings_; }
  bool QuitCalled() const;

 private:
  AppOptions opts_;
  Bindings bindings_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  std::vector<std::shared_ptr<FakeWindow>> windows_;
  std::vector<WindowOptions> created_;
  std::vector<std::shared_ptr<FakeTray>> trays_;
  std::function<void(const ConsoleMessage&)> console_;
};

}  // namespace tamo::shell::fake
