#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/plain_log.h"
#include "ide/entry/entry.h"
#include "ide/headless/headless.h"
#include "ide/loader/desktop_loader.h"
#include "ide/usage/usage.h"

namespace tamo::ide {
namespace {

void printOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // The first of --help and --version wins; every other argument is left to
  // the modes.
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--help") return printOut(HelpText()), 0;
    if (args[i] == "--version") return printOut(VersionText()), 0;
  }

  if (HasFlag(args, "--headless") || !hasDisplay()) {
    startHeadless(args);
    // Background tasks may still be running: leave without running static
    // destructors under them.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  auto entry = LoadDesktopModule();
  if (!entry) {
    PlainFatalf(
        "Desktop mode is not available: {}; install the desktop package (tamo-ide-desktop), or "
        "run with --headless or without a display",
        entry.error().Text());
  }
  return (*entry)(argc, argv);
}

}  // namespace tamo::ide

int main(int argc, char** argv) {
  // A peer that closes its end must not end the process; writes report EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  return tamo::ide::Main(argc, argv);
}
