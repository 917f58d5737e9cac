#include "support/fake_shell/fake_shell.h"

namespace tamo::shell::fake {

void FakeWindow::ExecJS(std::string script) {
  std::lock_guard lk(mu_);
  scripts_.push_back(std::move(script));
}

void FakeWindow::SetURL(std::string url) {
  std::lock_guard lk(mu_);
  urls_.push_back(std::move(url));
}

void FakeWindow::Evaluate(std::string script, Reply done) {
  Evaluator fn;
  {
    std::lock_guard lk(mu_);
    scripts_.push_back(script);
    fn = eval_;
  }
  if (!fn) return hold(std::move(done));
  done(fn(script));
}

void FakeWindow::Grab(std::optional<Rect> area, Reply done) {
  Grabber fn;
  {
    std::lock_guard lk(mu_);
    grabs_.push_back(area);
    fn = grab_;
  }
  if (!fn) return hold(std::move(done));
  done(fn(area));
}

void FakeWindow::PrintToPdf(PdfOptions opts, Reply done) {
  Printer fn;
  {
    std::lock_guard lk(mu_);
    prints_.push_back(opts);
    fn = print_;
  }
  if (!fn) return hold(std::move(done));
  done(fn(opts));
}

WindowState FakeWindow::State() const {
  std::lock_guard lk(mu_);
  return state_;
}

std::vector<NetworkRequest> FakeWindow::NetworkRequests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void FakeWindow::ClearNetworkRequests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

std::vector<std::optional<Rect>> FakeWindow::Grabs() const {
  std::lock_guard lk(mu_);
  return grabs_;
}

std::vector<PdfOptions> FakeWindow::Prints() const {
  std::lock_guard lk(mu_);
  return prints_;
}

void FakeWindow::OnEvaluate(Evaluator fn) {
  std::lock_guard lk(mu_);
  eval_ = std::move(fn);
}

void FakeWindow::OnGrab(Grabber fn) {
  std::lock_guard lk(mu_);
  grab_ = std::move(fn);
}

void FakeWindow::OnPrint(Printer fn) {
  std::lock_guard lk(mu_);
  print_ = std::move(fn);
}

void FakeWindow::hold(Reply done) {
  std::lock_guard lk(mu_);
  pending_.push_back(std::move(done));
}

void FakeWindow::AnswerPending(const Result<std::string>& r) {
  std::vector<Reply> waiting;
  {
    std::lock_guard lk(mu_);
    waiting.swap(pending_);
  }
  for (auto& done : waiting) done(r);
}

void FakeWindow::SetState(WindowState s) {
  std::lock_guard lk(mu_);
  state_ = std::move(s);
}

void FakeWindow::AddRequest(NetworkRequest r) {
  std::lock_guard lk(mu_);
  requests_.push_back(std::move(r));
}

std::vector<std::string> FakeWindow::Scripts() const {
  std::lock_guard lk(mu_);
  return scripts_;
}

std::string FakeWindow::LastScript() const {
  std::lock_guard lk(mu_);
  return scripts_.empty() ? std::string() : scripts_.back();
}

std::vector<std::string> FakeWindow::Urls() const {
  std::lock_guard lk(mu_);
  return urls_;
}

std::shared_ptr<MenuItem> FakeMenu::Add(std::string label) {
  auto item = std::make_shared<FakeMenuItem>(std::move(label));
  items.push_back(item);
  return item;
}

std::shared_ptr<Window> FakeApplication::NewWebviewWindow(const WindowOptions& opts) {
  auto w = AddWindow(opts.name);
  if (!opts.url.empty()) w->SetURL(opts.url);
  std::lock_guard lk(mu_);
  created_.push_back(opts);
  return w;
}

std::shared_ptr<SystemTray> FakeApplication::NewSystemTray() {
  auto t = std::make_shared<FakeTray>();
  std::lock_guard lk(mu_);
  trays_.push_back(t);
  return t;
}

std::shared_ptr<Menu> FakeApplication::NewMenu() { return std::make_shared<FakeMenu>(); }

Error FakeApplication::Run() {
  if (Error err = StartServices(opts_.services, Context::Background(), bindings_)) return err;
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return quit_; });
  return {};
}

void FakeApplication::Quit() {
  {
    std::lock_guard lk(mu_);
    quit_ = true;
  }
  cv_.notify_all();
}

bool FakeApplication::QuitCalled() const {
  std::lock_guard lk(mu_);
  return quit_;
}

std::vector<std::shared_ptr<Window>> FakeApplication::Windows() const {
  std::lock_guard lk(mu_);
  return {windows_.begin(), windows_.end()};
}

std::shared_ptr<Window> FakeApplication::FindWindow(std::string_view name) const {
  std::lock_guard lk(mu_);
  for (const auto& w : windows_) {
    if (w->Name() == name) return w;
  }
  return nullptr;
}

void FakeApplication::SetConsoleHandler(std::function<void(const ConsoleMessage&)> fn) {
  std::lock_guard lk(mu_);
  console_ = std::move(fn);
}

std::shared_ptr<FakeWindow> FakeApplication::AddWindow(std::string name) {
  auto w = std::make_shared<FakeWindow>(std::move(name));
  std::lock_guard lk(mu_);
  windows_.push_back(w);
  return w;
}

void FakeApplication::EmitConsole(const ConsoleMessage& m) {
  std::function<void(const ConsoleMessage&)> fn;
  {
    std::lock_guard lk(mu_);
    fn = console_;
  }
  if (fn) fn(m);
}

std::vector<WindowOptions> FakeApplication::CreatedWindows() const {
  std::lock_guard lk(mu_);
  return created_;
}

std::vector<std::shared_ptr<FakeTray>> FakeApplication::Trays() const {
  std::lock_guard lk(mu_);
  return trays_;
}

}  // namespace tamo::shell::fake
