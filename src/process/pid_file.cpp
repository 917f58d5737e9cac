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

std::string baseName(std::string path) {
  // A replaced binary reads as "/path/name (deleted)".
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string exeOf(const std::string& proc) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink((proc + "/exe").c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Whether the live process `pid` is an instance of this program: this process,
// one running the same executable, or one whose executable or first argument is
// named tamo-ide. The executable link of another user's process cannot be read,
// so the command line is looked at as well. Where /proc tells nothing, a live
// process counts, as before.
bool isInstance(long long pid) {
  if (pid == ::getpid()) return true;
  const std::string self = exeOf("/proc/self");
  if (self.empty()) return true;
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string names[] = {"tamo-ide", baseName(self)};
  auto named = [&](const std::string& path) {
    if (path.empty()) return false;
    std::string base = baseName(path);
    return base == names[0] || base == names[1];
  };
  const std::string exe = exeOf(proc);
  if (!exe.empty() && (exe == self || named(exe))) return true;
  std::string cmdline;
  if (readFile(proc + "/cmdline", cmdline)) {
    return named(cmdline.substr(0, cmdline.find('\0')));
  }
  // Nothing about it can be read (/proc mounted with hidepid): it cannot be
  // judged, so it counts while it lives.
  return alive(pid);
}

}  // namespace

Error PIDFile::Acquire() {
  std::lock_guard lock(mu_);
  std::string content;
  if (readFile(path_, content)) {
    long long pid = 0;
    bool parsed = ParseInt64(TrimSpace(content), pid);
    if (parsed && pid > 0 && alive(pid) && isInstance(pid)) {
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
