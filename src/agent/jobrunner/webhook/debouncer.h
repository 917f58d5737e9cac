#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace tamo::jobrunner::webhook {

// Turns bursts of notifications into single runs, per key: the first Notify of a
// key schedules one run `window` later, and every Notify until then joins it. A
// Notify while that key's run is in progress schedules one more run after it,
// so a change seen during a run is never missed. Runs happen one at a time on
// the debouncer's own thread; the destructor stops and joins it (a run in
// progress is finished first).
class Debouncer {
 public:
  using Run = std::function<void(const std::string& key)>;
  Debouncer(std::chrono::milliseconds window, Run run);
  ~Debouncer();
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

  void Notify(const std::string& key);

 private:
  void loop();

  using Clock = std::chrono::steady_clock;
  const std::chrono::milliseconds window_;
  const Run run_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Clock::time_point> due_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tamo::jobrunner::webhook
