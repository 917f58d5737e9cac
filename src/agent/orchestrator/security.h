#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "system/command.h"

namespace tamo::orchestrator {

// The last element of `element` (directories dropped, so "owner/repo" gives
// "repo") when it is a safe file name: ASCII letters, digits, "-", "_" and "."
// only, and neither "." nor "..". A bad last element is refused, never repaired.
Result<std::string> SanitizePath(std::string_view element);

// `value` as one single-quoted word for a POSIX shell, whatever it holds.
std::string EscapeShellArg(std::string_view value);

// A child process prepared but not started, bound to the context it was made
// with: cancelling that context kills it.
struct PreparedCommand {
  Context ctx;
  system::Command command;

  // Starts the process and waits for its end; standard output and standard
  // error are collected together.
  system::CommandResult Run() const { return system::RunCommand(ctx, command); }
};

// "ssh" from PATH with strict host-key checking, batch mode (no prompt) and a
// 10-second connection time-out, to `host`, running `command` in the remote
// login shell. Callers quote every value they put into `command`.
PreparedCommand SecureSSHCommandContext(const Context& ctx, std::string_view host,
                                        std::string_view command);

}  // namespace tamo::orchestrator
