#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace tamo::system {

// A program and its argument vector; it is started directly, never through a
// shell, so arguments reach it exactly as given.
struct Command {
  // Looked up on PATH unless it contains a "/".
  std::string program;
  std::vector<std::string> args;
  // Fed to the program's standard input; absent means /dev/null.
  std::optional<std::string> stdin_data;
};

struct CommandResult {
  // Standard output and standard error together, in the order written.
  std::string output;
  // The exit status, or -1 when the program did not exit normally.
  int exit_code = -1;
  // The signal that ended the program, or 0.
  int signal = 0;
  // Success when the program exited with status 0; otherwise Go-style texts:
  // "exec: \"x\": executable file not found in $PATH", "exit status 1",
  // "signal: killed" (when cancelled, the context's error is reachable by Is).
  Error err;
};

// Runs `cmd` to its end in its own process group. When `ctx` ends first, the
// whole group is killed with SIGKILL and the call returns promptly. The program
// gets ChildEnvironment(), never this process's whole environment.
CommandResult RunCommand(const Context& ctx, const Command& cmd);

// The variables a child program may see, as "NAME=value": those of this
// process that locate the user, the locale, temporary files and the ssh agent
// (PATH, HOME, USER, LOGNAME, SHELL, LANG, LANGUAGE, LC_*, TZ, TMPDIR,
// SSH_AUTH_SOCK, SSH_AGENT_PID). Credentials such as FORGE_TOKEN stay behind.
std::vector<std::string> ChildEnvironment();

// The path at which `file` would be run: `file` itself when it contains a "/",
// else the first executable match on PATH (Go's exec.LookPath).
Result<std::string> LookPath(std::string_view file);

// How a program ended when it did not succeed; reach it with err.As<ExitError>().
class ExitError : public ErrorImpl {
 public:
  ExitError(int exit_code, int signal, bool core_dumped, Error cause)
      : exit_code_(exit_code), signal_(signal), core_dumped_(core_dumped), cause_(cause) {}
  std::string Text() const override;
  std::vector<Error> Causes() const override;
  int ExitCode() const { return exit_code_; }
  int Signal() const { return signal_; }

 private:
  int exit_code_;
  int signal_;
  bool core_dumped_;
  Error cause_;  // the context's error when the kill was ours
};

}  // namespace tamo::system
