#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/eventually.h"

namespace tamo::testing {

// The tamo-ide binary started in the background with its own environment;
// standard error (and output) go to a file that tests read back.
class Program {
 public:
  Program(std::vector<std::string> args, std::map<std::string, std::string> env);
  ~Program();  // kills the program if it still runs

  pid_t Pid() const { return pid_; }
  // Everything the program has written so far.
  std::string Output() const;
  // Waits until the output contains `text`; false after `timeout`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;
  // Waits for the exit status; -1 after `timeout` (the program keeps running).
  int Wait(std::chrono::milliseconds timeout);
  void Signal(int sig) const;

 private:
  pid_t pid_ = -1;
  std::string log_path_;
  bool reaped_ = false;
};

}  // namespace tamo::testing
