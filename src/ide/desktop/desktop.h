#pragma once

#include <string>
#include <vector>

namespace tamo::ide {

// Desktop mode: builds the window-shell application (GreetService and the
// tool server on 127.0.0.1:9877 as bound services, the embedded front-end as
// assets), the tray icon with its "Quit" menu and the hidden "tray-panel"
// window, then runs the shell. When "Quit" ends the run the process exits with
// status 0 (without running static destructors under the tool server's
// background tasks), so a return is never seen; a start-up failure is fatal
// (status 1). `args` is the whole command line. Main thread.
int RunDesktop(const std::vector<std::string>& args);

}  // namespace tamo::ide
