#include "config/decode.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/quote.h"
#include "base/strings.h"
#include "base/time_format.h"

namespace tamo::config {

namespace {

// Go's strconv.ParseBool forms.
bool parseBool(std::string_view s, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue)
    if (s == t) return out = true, true;
  for (auto f : kFalse)
    if (s == f) return out = false, true;
  return false;
}

// Digits of an integer in base 10, or with a 0x / 0o / 0b prefix (Go's base 0).
bool parseMagnitude(std::string_view s, unsigned long long& out) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16;
    if (p == 'o') base = 8;
    if (p == 'b') base = 2;
    if (base != 10) s.remove_prefix(2);
  }
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool parseSigned(std::string_view s, long long min, long long max, long long& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned long long mag;
  if (!parseMagnitude(s, mag)) return false;
  if (neg) {
    if (mag > static_cast<unsigned long long>(max) + 1 || -static_cast<long double>(mag) < min)
      return false;
    out = mag == 0 ? 0 : -static_cast<long long>(mag - 1) - 1;
  } else {
    if (mag > static_cast<unsigned long long>(max)) return false;
    out = static_cast<long long>(mag);
  }
  return true;
}

bool parseFloat(std::string_view s, double& out) {
  std::string text(TrimSpace(s) == s ? s : std::string_view());
  if (text.empty()) return false;
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size();
}

// Shortest text that reads back as `d`, without an exponent (Go's 'f', -1).
std::string floatText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

Error unconvertible(const Value& v, std::string_view want) {
  return DecodeFailure(fmt::format("expected {}, got {}", want, json::KindName(v)));
}

Error cannotParse(std::string_view text, std::string_view want) {
  return DecodeFailure(fmt::format("cannot parse {} as {}", Quote(text), want));
}

}  // namespace

std::string DecodeError::Text() const {
  if (path_.empty()) return detail_;
  return "'" + path_ + "' " + detail_;
}

Error DecodeFailure(std::string detail) {
  return Error(std::make_shared<DecodeError>(std::string(), std::move(detail)));
}

Error AtPath(std::string_view part, const Error& err) {
  auto* d = dynamic_cast<const DecodeError*>(err.Impl());
  if (!d) return Error(std::make_shared<DecodeError>(std::string(part), err.Text()));
  std::string path(part);
  if (!d->Path().empty()) {
    if (d->Path().front() != '[') path += '.';
    path += d->Path();
  }
  return Error(std::make_shared<DecodeError>(std::move(path), d->Detail()));
}

Fields::Fields(const Value& v) {
  if (v.is_object()) {
    obj_ = &v.as_object();
  } else if (!v.is_null()) {
    first_ = unconvertible(v, "a map");
  }
}

Error DecodeConfig(const Value& v, std::string& out) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return {};
    case boost::json::kind::string:
      out.assign(v.get_string().data(), v.get_string().size());
      return {};
    case boost::json::kind::bool_:
      out = v.get_bool() ? "1" : "0";
      return {};
    case boost::json::kind::int64:
      out = std::to_string(v.get_int64());
      return {};
    case boost::json::kind::uint64:
      out = std::to_string(v.get_uint64());
      return {};
    case boost::json::kind::double_:
      out = floatText(v.get_double());
      return {};
    default:
      return unconvertible(v, "text");
  }
}

Error DecodeConfig(const Value& v, bool& out) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return {};
    case boost::json::kind::bool_:
      out = v.get_bool();
      return {};
    case boost::json::kind::int64:
      out = v.get_int64() != 0;
      return {};
    case boost::json::kind::uint64:
      out = v.get_uint64() != 0;
      return {};
    case boost::json::kind::double_:
      out = v.get_double() != 0;
      return {};
    case boost::json::kind::string: {
      std::string_view s = v.get_string();
      if (s.empty()) {
        out = false;
        return {};
      }
      if (!parseBool(s, out)) return cannotParse(s, "bool");
      return {};
    }
    default:
      return unconvertible(v, "a bool");
  }
}

Error DecodeConfig(const Value& v, double& out) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return {};
    case boost::json::kind::bool_:
      out = v.get_bool() ? 1 : 0;
      return {};
    case boost::json::kind::int64:
      out = static_cast<double>(v.get_int64());
      return {};
    case boost::json::kind::uint64:
      out = static_cast<double>(v.get_uint64());
      return {};
    case boost::json::kind::double_:
      out = v.get_double();
      return {};
    case boost::json::kind::string: {
      std::string_view s = v.get_string();
      if (s.empty()) {
        out = 0;
        return {};
      }
      if (!parseFloat(s, out)) return cannotParse(s, "float");
      return {};
    }
    default:
      return unconvertible(v, "a number");
  }
}

Error DecodeConfig(const Value& v, float& out) {
  double d = out;
  Error e = DecodeConfig(v, d);
  if (!e) out = static_cast<float>(d);
  return e;
}

Error DecodeConfig(const Value& v, Value& out) {
  out = v;
  return {};
}

Error DecodeConfigSigned(const Value& v, long long& out, long long min, long long max) {
  auto inRange = [&](long double x) -> Error {
    if (x < static_cast<long double>(min) || x > static_cast<long double>(max))
      return DecodeFailure(fmt::format("number {} overflows the integer", floatText(x)));
    out = static_cast<long long>(x);
    return {};
  };
  switch (v.kind()) {
    case boost::json::kind::null:
      return {};
    case boost::json::kind::bool_:
      out = v.get_bool() ? 1 : 0;
      return {};
    case boost::json::kind::int64:
      if (v.get_int64() < min || v.get_int64() > max)
        return DecodeFailure(fmt::format("number {} overflows the integer", v.get_int64()));
      out = v.get_int64();
      return {};
    case boost::json::kind::uint64:
      if (v.get_uint64() > static_cast<unsigned long long>(max))
        return DecodeFailure(fmt::format("number {} overflows the integer", v.get_uint64()));
      out = static_cast<long long>(v.get_uint64());
      return {};
    case boost::json::kind::double_:
      return inRange(std::trunc(static_cast<long double>(v.get_double())));
    case boost::json::kind::string: {
      std::string_view s = v.get_string();
      if (s.empty()) {
        out = 0;
        return {};
      }
      if (!parseSigned(s, min, max, out)) return cannotParse(s, "int");
      return {};
    }
    default:
      return unconvertible(v, "an integer");
  }
}

Error DecodeConfigUnsigned(const Value& v, unsigned long long& out, unsigned long long max) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return {};
    case boost::json::kind::bool_:
      out = v.get_bool() ? 1 : 0;
      return {};
    case boost::json::kind::int64:
      if (v.get_int64() < 0 || static_cast<unsigned long long>(v.get_int64()) > max)
        return DecodeFailure(
            fmt::format("number {} overflows the unsigned integer", v.get_int64()));
      out = static_cast<unsigned long long>(v.get_int64());
      return {};
    case boost::json::kind::uint64:
      if (v.get_uint64() > max)
        return DecodeFailure(
            fmt::format("number {} overflows the unsigned integer", v.get_uint64()));
      out = v.get_uint64();
      return {};
    case boost::json::kind::double_: {
      long double d = std::trunc(static_cast<long double>(v.get_double()));
      if (d < 0 || d > static_cast<long double>(max))
        return DecodeFailure(
            fmt::format("number {} overflows the unsigned integer", floatText(v.get_double())));
      out = static_cast<unsigned long long>(d);
      return {};
    }
    case boost::json::kind::string: {
      std::string_view s = v.get_string();
      if (s.empty()) {
        out = 0;
        return {};
      }
      if (s.front() == '+') s.remove_prefix(1);
      unsigned long long x;
      if (!parseMagnitude(s, x) || x > max) return cannotParse(v.get_string(), "uint");
      out = x;
      return {};
    }
    default:
      return unconvertible(v, "an unsigned integer");
  }
}

Error DecodeConfigDuration(const Value& v, std::chrono::nanoseconds& out) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return {};
    case boost::json::kind::string: {
      std::string_view s = v.get_string();
      if (!ParseDuration(s, out)) return cannotParse(s, "duration");
      return {};
    }
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: {
      long long ns = 0;
      if (Error e = DecodeConfigSigned(v, ns, std::numeric_limits<long long>::min(),
                                       std::numeric_limits<long long>::max()))
        return e;
      out = std::chrono::nanoseconds(ns);
      return {};
    }
    default:
      return unconvertible(v, "a duration");
  }
}

}  // namespace tamo::config
