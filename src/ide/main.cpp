#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/plain_log.h"
#include "ide/entry.h"
#include "ide/headless.h"

#ifdef TAMO_HAVE_DESKTOP
#include "ide/desktop.h"
#endif

namespace tamo::ide {

int Main(const std::vector<std::string>& args) {
  if (HasFlag(args, "--headless") || !hasDisplay()) {
    startHeadless(args);
    // Background tasks may still be running: leave without running static
    // destructors under them.
    std::fflush(nullptr);
    std::_Exit(0);
  }
#ifdef TAMO_HAVE_DESKTOP
  return RunDesktop(args);
#else
  PlainFatal(
      "This build of tamo-ide has no desktop mode (it was built without Qt 6 WebEngine); "
      "run it with --headless or without a display");
#endif
}

}  // namespace tamo::ide

int main(int argc, char** argv) {
  // A peer that closes its end must not end the process; writes report EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  return tamo::ide::Main(args);
}
