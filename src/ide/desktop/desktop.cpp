#include "ide/desktop/desktop.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "base/plain_log.h"
#include "ide/frontend/frontend.h"
#include "ide/mcp_bridge/greetservice.h"
#include "ide/mcp_bridge/mcp_bridge.h"
#include "shell/asset_server.h"
#include "shell/qt/qt_app.h"

namespace tamo::ide {

int RunDesktop(const std::vector<std::string>& args) {
  auto tree = EmbeddedFrontend().Sub(kFrontendRoot);
  if (!tree) PlainFatal(tree.error().Text());

  auto bridge = NewMCPBridge(9877);
  auto assets = std::make_shared<const shell::AssetServer>(*tree);

  shell::AppOptions opts;
  opts.name = "Tamo IDE";
  opts.description = "Fendrel Tamo IDE - Development Environment";
  opts.mac_activation_policy = 1;  // accessory: no Dock icon, no menu bar of its own
  opts.mac_terminate_after_last_window_closed = false;
  opts.services = {shell::NewService(std::make_shared<GreetService>()), shell::NewService(bridge)};
  opts.assets = assets;

  // The toolkit keeps referring to argc and argv for the life of the process.
  static int argc = 0;
  static std::vector<std::string> arg_text;
  static std::vector<char*> argv;
  arg_text = args;
  argv.clear();
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  argc = static_cast<int>(arg_text.size());
  auto app = shell::qt::NewApplication(argc, argv.data(), opts);

  auto tray = app->NewSystemTray();
  tray->SetTooltip("Tamo IDE");
  tray->SetTemplateIcon(TrayIconPNG());

  shell::WindowOptions panel;
  panel.name = "tray-panel";
  panel.title = "Tamo IDE";
  panel.width = 380;
  panel.height = 480;
  panel.url = "/tray";
  panel.frameless = true;
  panel.hidden = true;
  panel.background = shell::Rgba{26, 27, 38, 255};
  auto window = app->NewWebviewWindow(panel);
  tray->AttachWindow(window);
  tray->SetWindowOffset(5);

  auto menu = app->NewMenu();
  std::weak_ptr<shell::Application> weak_app = app;
  menu->Add("Quit")->OnClick([weak_app] {
    if (auto a = weak_app.lock()) a->Quit();
  });
  tray->SetMenu(menu);

  PlainLog("Starting Tamo IDE...");
  if (Error err = app->Run()) PlainFatal(err.Text());

  // The tool server's tasks end and are joined, for at most 5 s. The process
  // then leaves at once: the web engine keeps threads and allocations of its
  // own that static destruction (and a leak check at exit) would run into.
  auto stopped = std::make_shared<std::promise<void>>();
  auto done = stopped->get_future();
  std::thread stopper([bridge, stopped] {
    bridge->Stop();
    stopped->set_value();
  });
  if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
    stopper.join();
  } else {
    PlainLog("The tool server did not stop in time");
    stopper.detach();
  }
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace tamo::ide
