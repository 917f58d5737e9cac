#include "process/pid_file.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "process/file_util.h"

namespace tamo::process {
namespace {

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  out = ss.str();
  return true;
}

// Signal 0 probes without delivering anything. A process we may not signal
// (EPERM) counts as gone, as does a number no process can have.
bool alive(long long pid) {
  if (pid > INT_MAX) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

}  // namespace

Error PIDFile::Acquire() {
  std::lock_guard lock(mu_);
  std::string content;
  if (readFile(path_, content)) {
    long long pid = 0;
    bool parsed = ParseInt64(TrimSpace(content), pid);
    if (parsed && pid > 0 && alive(pid)) {
      return NewError("another instance is running (PID " + std::to_string(pid) + ")");
    }
    ::unlink(path_.c_str());
  }
  std::string dir = detail::DirName(path_);
  if (dir != ".") {
    if (Error e = detail::MkdirAll(dir, 0755)) return Wrap("failed to create PID directory: ", e);
  }
  if (Error e = detail::WriteFile(path_, std::to_string(::getpid()), 0644)) {
    return Wrap("failed to write PID file: ", e);
  }
  return {};
}

Error PIDFile::Release() {
  std::lock_guard lock(mu_);
  if (::unlink(path_.c_str()) != 0) return FromErrno(errno, "remove", path_);
  return {};
}

}  // namespace tamo::process
