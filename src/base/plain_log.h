#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace tamo {

// The plain log of the entry and tool-server code: "YYYY/MM/DD HH:MM:SS msg\n"
// on standard error (local time), written in one call. A line feed is added
// unless the message already ends with one.
void PlainLog(std::string_view msg);
// Writes the line, then ends the process with status 1.
[[noreturn]] void PlainFatal(std::string_view msg);

template <class... Args>
void PlainLogf(fmt::format_string<Args...> f, Args&&... args) {
  PlainLog(fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
[[noreturn]] void PlainFatalf(fmt::format_string<Args...> f, Args&&... args) {
  PlainFatal(fmt::format(f, std::forward<Args>(args)...));
}

// Test hook: send whole lines (prefix included) to `sink` instead of standard
// error; an empty function restores standard error.
void SetPlainLogSink(std::function<void(std::string_view)> sink);

}  // namespace tamo
