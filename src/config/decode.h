#pragma once

// Lenient decoding of configuration values into the caller's types. Values whose
// source is text (environment overrides, dotenv files, quoted YAML) fill numbers,
// booleans, durations and lists; numbers and booleans fill text.
//
// A record gets a DecodeConfig overload in its own namespace that names its keys:
//   Error DecodeConfig(const config::Value& v, AgentConfig& out) {
//     config::Fields f(v);
//     f("host", out.Host)("queue_dir", out.QueueDir)("active", out.Active);
//     return f.Done();
//   }
// Keys match without regard to case; missing keys and null values leave the
// destination as it was; unknown keys are ignored.

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tamo::config {

using Value = json::Value;

// A failed conversion: what went wrong and where inside the decoded value
// ("'agents.alpha.active' cannot parse \"maybe\" as bool").
class DecodeError : public ErrorImpl {
 public:
  DecodeError(std::string path, std::string detail)
      : path_(std::move(path)), detail_(std::move(detail)) {}
  std::string Text() const override;
  const std::string& Path() const { return path_; }
  const std::string& Detail() const { return detail_; }

 private:
  std::string path_;
  std::string detail_;
};

// A decode error without a location yet.
Error DecodeFailure(std::string detail);
// `err` with `part` put in front of its location (a key, or "[i]" for a list item).
Error AtPath(std::string_view part, const Error& err);

Error DecodeConfig(const Value& v, std::string& out);
Error DecodeConfig(const Value& v, bool& out);
Error DecodeConfig(const Value& v, double& out);
Error DecodeConfig(const Value& v, float& out);
Error DecodeConfig(const Value& v, Value& out);
Error DecodeConfigSigned(const Value& v, long long& out, long long min, long long max);
Error DecodeConfigUnsigned(const Value& v, unsigned long long& out, unsigned long long max);
// Text in Go's duration form ("30s", "1m30s"); a number counts nanoseconds.
Error DecodeConfigDuration(const Value& v, std::chrono::nanoseconds& out);

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Error
    DecodeConfig(const Value& v, T& out);
template <class Rep, class Period>
Error DecodeConfig(const Value& v, std::chrono::duration<Rep, Period>& out);
// A list: from a list, from text split at commas (empty text is an empty list),
// or from a single other value.
template <class T>
Error DecodeConfig(const Value& v, std::vector<T>& out);
template <class T>
Error DecodeConfig(const Value& v, std::map<std::string, T>& out);
template <class T>
Error DecodeConfig(const Value& v, std::optional<T>& out);

// Reads the members of one record from a map value.
class Fields {
 public:
  explicit Fields(const Value& v);
  template <class T>
  Fields& operator()(std::string_view key, T& out) {
    if (!obj_) return *this;
    const Value* m = json::Field(*obj_, key);
    if (!m) return *this;
    using tamo::config::DecodeConfig;
    Error e = DecodeConfig(*m, out);
    if (e && !first_) first_ = AtPath(key, e);
    return *this;
  }
  // Whether the map holds `key` (without regard to case).
  bool Has(std::string_view key) const { return obj_ && json::Field(*obj_, key); }
  // The first error met (including "not a map"), or success.
  Error Done() const { return first_; }

 private:
  const json::Object* obj_ = nullptr;
  Error first_;
};

// ---- template definitions --------------------------------------------------

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Error
    DecodeConfig(const Value& v, T& out) {
  if constexpr (std::is_signed_v<T>) {
    long long x = out;
    Error e =
        DecodeConfigSigned(v, x, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    if (!e) out = static_cast<T>(x);
    return e;
  } else {
    unsigned long long x = out;
    Error e = DecodeConfigUnsigned(v, x, std::numeric_limits<T>::max());
    if (!e) out = static_cast<T>(x);
    return e;
  }
}

template <class Rep, class Period>
Error DecodeConfig(const Value& v, std::chrono::duration<Rep, Period>& out) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(out);
  Error e = DecodeConfigDuration(v, ns);
  if (!e) out = std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(ns);
  return e;
}

template <class T>
Error DecodeConfig(const Value& v, std::vector<T>& out) {
  if (v.is_null()) return {};
  Error first;
  auto add = [&](const Value& item) {
    T x{};
    Error e = DecodeConfig(item, x);
    if (e && !first) first = AtPath("[" + std::to_string(out.size()) + "]", e);
    out.push_back(std::move(x));
  };
  if (v.is_array()) {
    out.clear();
    for (const auto& item : v.as_array()) add(item);
  } else if (v.is_string()) {
    out.clear();
    std::string_view text = v.get_string();
    if (text.empty()) return {};
    size_t start = 0;
    for (;;) {
      size_t comma = text.find(',', start);
      add(Value(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start)));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  } else if (v.is_object()) {
    if (!v.as_object().empty()) return DecodeFailure("expected a list, got a map");
    out.clear();
  } else {
    out.clear();
    add(v);
  }
  return first;
}

template <class T>
Error DecodeConfig(const Value& v, std::map<std::string, T>& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return DecodeFailure(std::string("expected a map, got ") + json::KindName(v));
  Error first;
  for (const auto& kv : v.as_object()) {
    T x{};
    Error e = DecodeConfig(kv.value(), x);
    if (e && !first) first = AtPath(kv.key(), e);
    out[std::string(kv.key())] = std::move(x);
  }
  return first;
}

template <class T>
Error DecodeConfig(const Value& v, std::optional<T>& out) {
  if (v.is_null()) return {};
  T x = out ? *out : T{};
  Error e = DecodeConfig(v, x);
  out = std::move(x);
  return e;
}

}  // namespace tamo::config
