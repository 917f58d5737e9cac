#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/error.h"

namespace tamo::log {

// One key or value of a log line's pair list: text, an integer, a boolean, a
// floating-point number, a duration, an error, or nothing (written as <nil>).
class Any {
 public:
  Any() = default;
  Any(std::nullptr_t) {}
  Any(const char* s) {
    if (s) v_ = std::string(s);
  }
  Any(std::string_view s) : v_(std::string(s)) {}
  Any(const std::string& s) : v_(s) {}
  Any(std::string&& s) : v_(std::move(s)) {}
  Any(bool b) : v_(b) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) Any(T n) {
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<long long>(n);
    } else {
      v_ = static_cast<unsigned long long>(n);
    }
  }
  Any(double d) : v_(d) {}
  Any(float d) : v_(static_cast<double>(d)) {}
  template <class Rep, class Period>
  Any(std::chrono::duration<Rep, Period> d)
      : v_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  // An empty (success) error counts as nothing, as a nil error does.
  Any(tamo::Error e) {
    if (e) v_ = std::move(e);
  }

  bool IsAbsent() const { return std::holds_alternative<std::monostate>(v_); }
  bool IsString() const { return std::holds_alternative<std::string>(v_); }
  bool IsError() const { return std::holds_alternative<tamo::Error>(v_); }
  // The text when this holds a string, else empty.
  const std::string& Str() const;
  // The error when this holds one, else success.
  tamo::Error Err() const;

  // The value's default text form (%v): strings unquoted, numbers in decimal,
  // booleans as true/false, durations as Go prints them, an error's text, <nil>.
  std::string Text() const;

 private:
  std::variant<std::monostate, std::string, long long, unsigned long long, bool, double,
               std::chrono::nanoseconds, tamo::Error>
      v_;
};

}  // namespace tamo::log
