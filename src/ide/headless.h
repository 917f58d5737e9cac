#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tamo::ide {

// Splits at ",", trims each piece and keeps the non-empty ones in order.
std::vector<std::string> parseRepoList(std::string_view text);

// The repositories to poll: parseRepoList of `tamo_repos`, or the four defaults
// when that yields none.
std::vector<std::string> RepoList(std::string_view tamo_repos);

// Runs headless mode until SIGINT or SIGTERM, then shuts down in order and
// returns: the poll loop and the control server are waited for (a dispatch in
// flight completes or is undone), at most 25 s, then the daemon is stopped.
// A signal during start-up (the forge's version check) returns at once. Fatal
// start-up failures, and work still running when the drain ends, end the
// process with status 1.
void startHeadless(const std::vector<std::string>& args);

}  // namespace tamo::ide
