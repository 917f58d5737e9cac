#pragma once

#include <string>
#include <vector>

namespace tamo::ide {

// Runs headless mode until SIGINT or SIGTERM, then shuts down in order and
// returns: the poll loop and the control server are waited for (a dispatch in
// flight completes or is undone), at most 25 s, then the daemon is stopped.
// A signal during start-up (the forge's version check) returns at once. Fatal
// start-up failures, and work still running when the drain ends, end the
// process with status 1.
void startHeadless(const std::vector<std::string>& args);

}  // namespace tamo::ide
