#include "system/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "base/quote.h"

extern char** environ;

namespace tamo::system {
namespace {

// An exec.Error: "exec: \"name\": <cause>".
class ExecError : public ErrorImpl {
 public:
  ExecError(std::string name, Error cause) : name_(std::move(name)), cause_(std::move(cause)) {}
  std::string Text() const override { return "exec: " + Quote(name_) + ": " + cause_.Text(); }
  std::vector<Error> Causes() const override { return {cause_}; }

 private:
  std::string name_;
  Error cause_;
};

Error execError(std::string_view name, Error cause) {
  return Error(std::make_shared<ExecError>(std::string(name), std::move(cause)));
}

const Error& errNotFound() {
  static const Error e = NewError("executable file not found in $PATH");
  return e;
}

// Go's findExecutable: a non-directory the caller may execute.
int checkExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (::eaccess(path.c_str(), X_OK) != 0) return errno;
  return 0;
}

// Owns a file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int Get() const { return fd_; }
  bool Open() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// The wake-up descriptor signalled when the context ends. Shared with the
// context's callback so that a late callback never writes to a closed fd.
struct Waker {
  int fd = -1;
  Waker() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Waker() {
    if (fd >= 0) ::close(fd);
  }
  void Wake() const {
    uint64_t one = 1;
    if (fd >= 0) (void)!::write(fd, &one, sizeof one);
  }
};

// Writes to a pipe whose reader may be gone without letting SIGPIPE end the
// process: the signal is blocked on this thread and a pending one is consumed.
ssize_t writeNoSigpipe(int fd, const char* data, size_t len) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t n = ::write(fd, data, len);
  int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return n;
}

std::string signalName(int sig) {
  const char* d = ::sigdescr_np(sig);
  if (!d) return "signal " + std::to_string(sig);
  std::string s = d;
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

void fillStatus(CommandResult& res, int status, const Error& cancel_cause) {
  if (WIFEXITED(status)) {
    res.exit_code = WEXITSTATUS(status);
    res.signal = 0;
    if (res.exit_code != 0) {
      res.err = Error(std::make_shared<ExitError>(res.exit_code, 0, false, cancel_cause));
    }
  } else if (WIFSIGNALED(status)) {
    res.exit_code = -1;
    res.signal = WTERMSIG(status);
    res.err = Error(std::make_shared<ExitError>(-1, res.signal, WCOREDUMP(status), cancel_cause));
  }
}

bool passedToChildren(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "PATH",     "HOME", "USER",   "LOGNAME",       "SHELL",         "LANG",
      "LANGUAGE", "TZ",   "TMPDIR", "SSH_AUTH_SOCK", "SSH_AGENT_PID",
  };
  for (std::string_view n : kNames) {
    if (name == n) return true;
  }
  return name.starts_with("LC_");
}

}  // namespace

std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry = *e;
    size_t eq = entry.find('=');
    if (eq != std::string_view::npos && passedToChildren(entry.substr(0, eq))) {
      out.emplace_back(entry);
    }
  }
  return out;
}

std::string ExitError::Text() const {
  std::string s =
      signal_ ? "signal: " + signalName(signal_) : "exit status " + std::to_string(exit_code_);
  if (core_dumped_) s += " (core dumped)";
  return s;
}

std::vector<Error> ExitError::Causes() const {
  if (cause_) return {cause_};
  return {};
}

Result<std::string> LookPath(std::string_view file) {
  std::string name(file);
  if (name.find('/') != std::string::npos) {
    int e = checkExecutable(name);
    if (e == 0) return name;
    return Fail(execError(name, FromErrno(e, "stat", name)));
  }
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "";
  size_t start = 0;
  while (true) {
    size_t end = path.find(':', start);
    std::string dir =
        path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (checkExecutable(candidate) == 0) {
      // Like Go, refuse a match that only the current directory provides, so a
      // file dropped in the working directory cannot stand in for a program.
      if (dir[0] != '/') {
        return Fail(
            execError(name, NewError("cannot run executable found relative to current directory")));
      }
      return candidate;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return Fail(execError(name, errNotFound()));
}

CommandResult RunCommand(const Context& ctx, const Command& cmd) {
  CommandResult res;
  auto found = LookPath(cmd.program);
  if (!found) {
    res.err = found.error();
    return res;
  }
  if (Error e = ctx.Err()) {
    res.err = e;
    return res;
  }
  const std::string& path = *found;

  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    res.err = FromErrno(errno, "pipe");
    return res;
  }
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  Fd in_r, in_w;
  if (cmd.stdin_data) {
    int in_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
      res.err = FromErrno(errno, "pipe");
      return res;
    }
    in_r.Reset(in_pipe[0]);
    in_w.Reset(in_pipe[1]);
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in_r.Open()) {
    posix_spawn_file_actions_adddup2(&fa, in_r.Get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out_w.Get(), 1);
  posix_spawn_file_actions_adddup2(&fa, out_w.Get(), 2);

  // The child gets its own process group (so a kill reaches its children too),
  // an empty signal mask and default dispositions, whatever this process has
  // blocked or ignored.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) {
    sigaddset(&defaults, s);
  }
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env = ChildEnvironment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    res.err = FromErrno(rc, "fork/exec", path);
    return res;
  }
  out_w.Close();
  in_r.Close();
  if (in_w.Open()) ::fcntl(in_w.Get(), F_SETFL, O_NONBLOCK);
  ::fcntl(out_r.Get(), F_SETFL, O_NONBLOCK);

  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  auto waker = std::make_shared<Waker>();
  auto on_done = ctx.OnDone([waker] { waker->Wake(); });

  const std::string empty_input;
  const std::string& input = cmd.stdin_data ? *cmd.stdin_data : empty_input;
  size_t written = 0;
  if (in_w.Open() && input.empty()) in_w.Close();

  bool exited = false;
  int status = 0;
  bool killed = false;
  char buf[16384];
  auto reap = [&](int flags) {
    if (exited) return;
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, flags);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      exited = true;
      status = st;
    }
  };

  while (!(exited && !out_r.Open())) {
    if (ctx.Done()) {
      ::kill(-pid, SIGKILL);
      killed = true;
      break;
    }
    struct pollfd fds[4];
    int n = 0;
    int out_i = -1, in_i = -1, pid_i = -1;
    if (out_r.Open()) {
      out_i = n;
      fds[n++] = {out_r.Get(), POLLIN, 0};
    }
    if (in_w.Open()) {
      in_i = n;
      fds[n++] = {in_w.Get(), POLLOUT, 0};
    }
    if (!exited && pidfd.Open()) {
      pid_i = n;
      fds[n++] = {pidfd.Get(), POLLIN, 0};
    }
    fds[n++] = {waker->fd, POLLIN, 0};
    // The context callback wakes us; the bounded wait also covers a deadline,
    // and reaps the child when no pidfd could be had.
    int timeout_ms = (!exited && !pidfd.Open()) ? 20 : 250;
    if (auto dl = ctx.Deadline()) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Context::Clock::now());
      timeout_ms = static_cast<int>(std::clamp<long long>(left.count() + 1, 0, timeout_ms));
    }
    int pr = ::poll(fds, n, timeout_ms);
    if (pr < 0 && errno != EINTR) break;
    if (out_i >= 0 && (fds[out_i].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t r = ::read(out_r.Get(), buf, sizeof buf);
      if (r > 0) {
        res.output.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        out_r.Close();
      }
    }
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = writeNoSigpipe(in_w.Get(), input.data() + written, input.size() - written);
      if (w > 0) {
        written += static_cast<size_t>(w);
        if (written == input.size()) in_w.Close();
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        // The program stopped reading (EPIPE): like Go, that is not an error.
        in_w.Close();
      }
    }
    if (pid_i >= 0 && (fds[pid_i].revents & POLLIN)) reap(WNOHANG);
    if (!pidfd.Open()) reap(WNOHANG);
  }

  if (killed) {
    reap(0);
    // Keep what the group wrote before it died, without waiting for any
    // process that escaped the group and still holds the pipe.
    while (out_r.Open()) {
      ssize_t r = ::read(out_r.Get(), buf, sizeof buf);
      if (r > 0) {
        res.output.append(buf, static_cast<size_t>(r));
      } else if (r < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
  } else {
    reap(0);
  }
  on_done.reset();
  fillStatus(res, status, killed ? ctx.Err() : Error());
  return res;
}

}  // namespace tamo::system
