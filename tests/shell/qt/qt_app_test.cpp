#include "shell/qt/qt_app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "shell/shell.h"

// Under LeakSanitizer: allocations the web engine, fontconfig and udev keep
// for the life of the process; none is reached through this project's code.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libQt6WebEngineCore.so\nleak:libfontconfig.so\nleak:libudev.so\n";
}

namespace tamo::shell {
namespace {

class FailingService : public Service {
 public:
  std::string ServiceName() const override { return "Failing"; }
  Error ServiceStartup(const Context&, const ServiceOptions&) override {
    return NewError("no port");
  }
};

// A service that fails to start ends the application: Run answers the error
// and a Quit from another thread afterwards returns instead of waiting for an
// event loop that never ran.
TEST(QtApp, AFailedStartEndsTheApplication) {
#ifdef __SANITIZE_THREAD__
  // Qt and its web engine are not built with ThreadSanitizer: their own threads
  // would only give false reports.
  GTEST_SKIP() << "the Qt backend does not run under ThreadSanitizer";
#endif
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int argc = 1;
  char name[] = "qt_app_test";
  char* argv[] = {name, nullptr};
  AppOptions opts;
  opts.name = "qt-app-test";
  opts.services.push_back(NewService(std::make_shared<FailingService>()));
  auto app = qt::NewApplication(argc, argv, std::move(opts));
  Error err = app->Run();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("no port"), std::string::npos) << err.Text();

  // On a hang the thread is left behind so that the failure is reported.
  auto done = std::make_shared<std::promise<void>>();
  auto returned = done->get_future();
  std::thread quitter([app, done] {
    app->Quit();
    done->set_value();
  });
  if (returned.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    quitter.detach();
    FAIL() << "Quit still waits after a failed start";
  }
  quitter.join();
}

}  // namespace
}  // namespace tamo::shell
