#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"

namespace tamo::jobrunner::testing {

// Sends the default logger's lines, without their "HH:MM:SS " prefix and line
// feed, into a list for the life of the object (debug level included).
class LogCapture {
 public:
  LogCapture() {
    log::Default().SetLevel(log::Level::kDebug);
    log::Default().SetOutput([this](std::string_view line) {
      std::string l(line.substr(line.size() > 9 ? 9 : 0));
      if (!l.empty() && l.back() == '\n') l.pop_back();
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(l));
    });
  }
  ~LogCapture() {
    log::Default().SetOutput(log::StderrWriter());
    log::Default().SetLevel(log::Level::kInfo);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The lines that start with `prefix`.
  std::vector<std::string> With(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& l : Lines())
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  // Whether some line contains `text`.
  bool Contains(const std::string& text) const {
    for (auto& l : Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tamo::jobrunner::testing
