#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/eventually.h"

namespace tamo::testing {

// How a Program is started; the defaults suit a tamo-ide run with a
// controlled environment.
struct ProgramOptions {
  // `env` adds to the test's own environment (an empty value removes a
  // variable) instead of being the whole environment.
  bool inherit_env = false;
  // Standard output and error go to this file (kept); by default to a
  // temporary file removed with the Program.
  std::filesystem::path log;
  // Standard error goes to a file of its own (see Errors) instead of the log.
  bool separate_errors = false;
  // A descriptor of the test passed on as descriptor 3 (-1: none).
  int extra_fd = -1;
  // The program leads a process group of its own, which is killed whole.
  bool own_group = false;
};

// A program started in the background (found on PATH when the name has no
// slash), with standard input from /dev/null and its output in a file that
// tests read back. Killed when dropped.
class Program {
 public:
  Program(std::vector<std::string> args, std::map<std::string, std::string> env,
          ProgramOptions opts = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // False when the program could not be started.
  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  // Everything the program has written so far (standard error too, unless
  // separate_errors).
  std::string Output() const;
  // What it has written to standard error, with separate_errors.
  std::string Errors() const;
  // Waits until the output contains `text`; false after `timeout`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;
  // Whether it is still running (reaps it when it has ended).
  bool Running();
  // Waits for the end: the exit status, or 128 + the signal that ended it;
  // -1 after `timeout` (the program keeps running) or when it never started.
  int Wait(std::chrono::milliseconds timeout);
  void Signal(int sig) const;
  // Kills it (its whole group with own_group) and reaps it.
  void Kill();

 private:
  pid_t pid_ = -1;
  bool own_group_ = false;
  bool reaped_ = false;
  int status_ = -1;
  std::filesystem::path log_, errors_;
  bool remove_log_ = false;
};

}  // namespace tamo::testing
