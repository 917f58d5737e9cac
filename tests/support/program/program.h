#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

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

// Polls `pred` every 50 ms until it holds; false after `timeout`.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    struct timespec ts {
      0, 50'000'000
    };
    nanosleep(&ts, nullptr);
  }
  return pred();
}

}  // namespace tamo::testing
