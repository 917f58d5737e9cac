#pragma once

// An in-memory window shell for tests: windows record every script and URL
// they are given, Run starts the services as a backend does and then waits for
// Quit, and console lines can be fed in as a page would write them.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/bindings.h"
#include "shell/shell.h"

namespace tamo::shell::fake {

class FakeWindow : public Window {
 public:
  explicit FakeWindow(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  void ExecJS(std::string script) override;
  void SetURL(std::string url) override;

  std::vector<std::string> Scripts() const;
  std::vector<std::string> Urls() const;

 private:
  const std::string name_;
  mutable std::mutex mu_;
  std::vector<std::string> scripts_;
  std::vector<std::string> urls_;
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
