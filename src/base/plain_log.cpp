#include "base/plain_log.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "base/time_format.h"

namespace tamo {
namespace {

std::mutex sink_mu;
std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;  // a lost log line is not reported
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void PlainLog(std::string_view msg) {
  std::string line = LogDateTime(std::chrono::system_clock::now());
  line += ' ';
  line += msg;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::function<void(std::string_view)> sink;
  {
    std::lock_guard lk(sink_mu);
    sink = Sink();
  }
  if (sink) {
    sink(line);
  } else {
    WriteAll(STDERR_FILENO, line);
  }
}

void PlainFatal(std::string_view msg) {
  PlainLog(msg);
  std::exit(1);
}

void SetPlainLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lk(sink_mu);
  Sink() = std::move(sink);
}

}  // namespace tamo
