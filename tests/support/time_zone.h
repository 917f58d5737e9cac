#pragma once

// The process's time zone (TZ) set for a test, and put back as it was when the
// test ends.

#include <cstdlib>
#include <ctime>
#include <string>

namespace tamo::testing {

class ScopedTimeZone {
 public:
  ScopedTimeZone() {
    const char* tz = std::getenv("TZ");
    had_ = tz != nullptr;
    if (had_) saved_ = tz;
  }
  explicit ScopedTimeZone(const char* tz) : ScopedTimeZone() { Use(tz); }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;
  ~ScopedTimeZone() {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  void Use(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

}  // namespace tamo::testing
