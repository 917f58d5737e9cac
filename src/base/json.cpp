#include "base/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/quote.h"
#include "base/strings.h"

namespace tamo::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendString(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      switch (b) {
        case '"':
          out += "\\\"";
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '\b':
          out += "\\b";
          continue;
        case '\f':
          out += "\\f";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        default:
          break;
      }
      if (b < 0x20 || (escape_html && (b == '<' || b == '>' || b == '&'))) {
        out += "\\u00";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      } else {
        out += static_cast<char>(b);
      }
      continue;
    }
    size_t n;
    char32_t r = DecodeRune(s, i, n);
    if (r == 0xFFFD && n == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void AppendDouble(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(f);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, f,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (exp) {
    // Go writes e-07 as e-7.
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  out += s;
}

void Indent(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

void AppendValue(std::string& out, const Value& v, const WriteOptions& o, int depth) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      return;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64:
      out += std::to_string(v.get_int64());
      return;
    case boost::json::kind::uint64:
      out += std::to_string(v.get_uint64());
      return;
    case boost::json::kind::double_:
      AppendDouble(out, v.get_double());
      return;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      AppendString(out, std::string_view(s.data(), s.size()), o.escape_html);
      return;
    }
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      out += '[';
      bool first = true;
      for (const auto& item : a) {
        if (!first) out += ',';
        first = false;
        if (o.indent) Indent(out, depth + 1);
        AppendValue(out, item, o, depth + 1);
      }
      if (o.indent && !a.empty()) Indent(out, depth);
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      out += '{';
      bool first = true;
      for (const auto& kv : obj) {
        if (!first) out += ',';
        first = false;
        if (o.indent) Indent(out, depth + 1);
        AppendString(out, std::string_view(kv.key().data(), kv.key().size()), o.escape_html);
        out += o.indent ? ": " : ":";
        AppendValue(out, kv.value(), o, depth + 1);
      }
      if (o.indent && !obj.empty()) Indent(out, depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string Write(const Value& v, WriteOptions opts) {
  std::string out;
  AppendValue(out, v, opts, 0);
  return out;
}

std::string WriteLine(const Value& v) { return Write(v) + "\n"; }

std::string Literal(std::string_view s) {
  std::string out;
  AppendString(out, s, true);
  return out;
}

Object FromMap(const std::map<std::string, Value>& m) {
  Object o;
  o.reserve(m.size());
  for (const auto& [k, v] : m) o.emplace(k, v);
  return o;
}

Object Sorted(const Object& o) {
  std::vector<const boost::json::key_value_pair*> items;
  for (const auto& kv : o) items.push_back(&kv);
  std::sort(items.begin(), items.end(), [](auto* a, auto* b) {
    return std::string_view(a->key()) < std::string_view(b->key());
  });
  Object out;
  out.reserve(items.size());
  for (auto* kv : items) out.emplace(kv->key(), kv->value());
  return out;
}

namespace {

Result<Value> ParseImpl(std::string_view text, bool whole) {
  boost::json::parse_options po;
  po.max_depth = 10000;
  // Go reads invalid UTF-8 in strings (as U+FFFD) rather than refusing the
  // text; the writer turns such bytes into \ufffd on the way out.
  po.allow_invalid_utf8 = true;
  boost::json::stream_parser p({}, po);
  boost::system::error_code ec;
  size_t used = p.write_some(text.data(), text.size(), ec);
  if (!ec && !p.done()) p.finish(ec);
  if (ec) {
    if (text.empty() || TrimSpace(text).empty())
      return Fail(NewError("unexpected end of JSON input"));
    return Fail(NewError(fmt::format("invalid JSON: {}", ec.message())));
  }
  if (whole && !TrimSpace(text.substr(used)).empty())
    return Fail(NewError("invalid character after top-level value"));
  return p.release();
}

}  // namespace

Result<Value> Parse(std::string_view text) { return ParseImpl(text, true); }
Result<Value> ParseFirst(std::string_view text) { return ParseImpl(text, false); }

const Value* Field(const Object& o, std::string_view name) {
  const Value* found = nullptr;
  for (const auto& kv : o)
    if (EqualFold(std::string_view(kv.key()), name)) found = &kv.value();
  return found;
}

const char* KindName(const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

Error TypeError(const Value& v, std::string_view type) {
  return NewError(
      fmt::format("json: cannot unmarshal {} into Go value of type {}", KindName(v), type));
}

Error Decode(const Value& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(v, "string");
  out.assign(v.get_string().data(), v.get_string().size());
  return {};
}

Error Decode(const Value& v, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return TypeError(v, "bool");
  out = v.get_bool();
  return {};
}

Error Decode(const Value& v, double& out) {
  if (v.is_null()) return {};
  if (v.is_double())
    out = v.get_double();
  else if (v.is_int64())
    out = static_cast<double>(v.get_int64());
  else if (v.is_uint64())
    out = static_cast<double>(v.get_uint64());
  else
    return TypeError(v, "float64");
  return {};
}

Error Decode(const Value& v, Value& out) {
  out = v;
  return {};
}

Error DecodeInteger(const Value& v, long long& out, long long min, long long max,
                    const char* type) {
  if (v.is_null()) return {};
  if (v.is_int64()) {
    long long x = v.get_int64();
    if (x >= min && x <= max) {
      out = x;
      return {};
    }
  } else if (v.is_uint64()) {
    unsigned long long x = v.get_uint64();
    if (x <= static_cast<unsigned long long>(max)) {
      out = static_cast<long long>(x);
      return {};
    }
  } else if (!v.is_double()) {
    return TypeError(v, type);
  }
  return NewError(
      fmt::format("json: cannot unmarshal number {} into Go value of type {}", Write(v), type));
}

Error DecodeUnsigned(const Value& v, unsigned long long& out, unsigned long long max,
                     const char* type) {
  if (v.is_null()) return {};
  if (v.is_uint64() && v.get_uint64() <= max) {
    out = v.get_uint64();
    return {};
  }
  if (v.is_int64() && v.get_int64() >= 0 && static_cast<unsigned long long>(v.get_int64()) <= max) {
    out = static_cast<unsigned long long>(v.get_int64());
    return {};
  }
  if (!v.is_number()) return TypeError(v, type);
  return NewError(
      fmt::format("json: cannot unmarshal number {} into Go value of type {}", Write(v), type));
}

Fields::Fields(const Value& v, std::string_view record) : record_(record) {
  if (v.is_object()) {
    obj_ = &v.get_object();
  } else if (!v.is_null()) {
    first_ = TypeError(v, "main." + record_);
  }
}

Error Fields::FieldError(std::string_view name, const Error& e) const {
  return Wrap(fmt::format("{}.{}: ", record_, name), e);
}

}  // namespace tamo::json
