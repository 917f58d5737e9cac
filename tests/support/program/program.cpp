#include "support/program/program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "support/files.h"

extern char** environ;

namespace tamo::testing {

namespace {

std::filesystem::path tempFile() {
  char tmpl[] = "/tmp/tamo-program-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd >= 0) close(fd);
  return tmpl;
}

std::vector<std::string> environment(const std::map<std::string, std::string>& env, bool inherit) {
  std::vector<std::string> out;
  if (inherit) {
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (!env.contains(kv.substr(0, kv.find('=')))) out.push_back(std::move(kv));
    }
  }
  for (const auto& [k, v] : env) {
    if (!inherit || !v.empty()) out.push_back(k + "=" + v);
  }
  return out;
}

}  // namespace

Program::Program(std::vector<std::string> args, std::map<std::string, std::string> env,
                 ProgramOptions opts)
    : own_group_(opts.own_group) {
  remove_log_ = opts.log.empty();
  log_ = remove_log_ ? tempFile() : opts.log;
  if (opts.separate_errors) errors_ = tempFile();
  std::vector<std::string> env_strings = environment(env, opts.inherit_env);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (opts.separate_errors) {
    posix_spawn_file_actions_addopen(&fa, 2, errors_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  } else {
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  if (opts.extra_fd >= 0) posix_spawn_file_actions_adddup2(&fa, opts.extra_fd, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_group_) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  if (posix_spawnp(&pid_, argv[0], &fa, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
}

Program::~Program() {
  Kill();
  if (remove_log_) unlink(log_.c_str());
  if (!errors_.empty()) unlink(errors_.c_str());
}

std::string Program::Output() const { return ReadFile(log_); }

std::string Program::Errors() const { return errors_.empty() ? "" : ReadFile(errors_); }

bool Program::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  return Eventually([&] { return Output().find(text) != std::string::npos; }, timeout);
}

bool Program::Running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
  reaped_ = true;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

int Program::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  if (!Eventually([&] { return !Running(); }, timeout)) return -1;
  return status_;
}

void Program::Signal(int sig) const {
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

void Program::Kill() {
  if (pid_ <= 0 || reaped_) return;
  kill(own_group_ ? -pid_ : pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  reaped_ = true;
  status_ = 128 + SIGKILL;
}

}  // namespace tamo::testing
