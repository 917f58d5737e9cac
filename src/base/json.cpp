#include "base/json.h"

#include <fmt/format.h>
#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <cctype>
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

// Builds the value tree like Boost's own handler, except for numbers that are
// not integers: Boost's fast conversion is not always correctly rounded, so
// their text is read again with std::from_chars, and a number beyond the
// double range is refused rather than clamped to infinity.
struct TreeHandler {
  static constexpr size_t max_object_size = Object::max_size();
  static constexpr size_t max_array_size = Array::max_size();
  static constexpr size_t max_key_size = boost::json::string::max_size();
  static constexpr size_t max_string_size = boost::json::string::max_size();

  boost::json::value_stack st;
  std::string number;        // the parts of a number split across writes
  std::string out_of_range;  // the text of a refused number

  using ec_t = boost::json::error_code;
  using sv = boost::json::string_view;

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) { return true; }
  bool on_object_end(size_t n, ec_t&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(ec_t&) { return true; }
  bool on_array_end(size_t n, ec_t&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(sv s, size_t, ec_t&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(sv s, size_t, ec_t&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(sv s, size_t, ec_t&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(sv s, size_t, ec_t&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(sv s, ec_t&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, sv s, ec_t&) {
    // "-0" is an integer to the parser; kept as one, a float read would lose its
    // sign (Go reads it as -0 into a float64, as 0 into an integer).
    const std::string_view text = number.empty() ? std::string_view(s.data(), s.size()) : number;
    const bool negative_zero = i == 0 && !text.empty() && text.front() == '-';
    number.clear();
    if (negative_zero)
      st.push_double(-0.0);
    else
      st.push_int64(i);
    return true;
  }
  bool on_uint64(uint64_t u, sv, ec_t&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double, sv s, ec_t& ec) {
    number.append(s.data(), s.size());
    double d = 0;
    Error e = ReadDouble(number, d);
    if (e) {
      out_of_range = number;
      ec = boost::json::error::exponent_overflow;
      return false;
    }
    number.clear();
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, ec_t&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(ec_t&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }

  // `text` is a JSON number the parser has accepted.
  static Error ReadDouble(std::string_view text, double& out) {
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec == std::errc()) return {};
    if (ec != std::errc::result_out_of_range || ptr != text.data() + text.size())
      return NewError("bad number");
    // Out of range either way: beyond the largest double (refused) or below
    // the smallest subnormal, which reads as a zero of the number's sign.
    if (DecimalExponent(text) > 0) return NewError("number out of range");
    out = text.front() == '-' ? -0.0 : 0.0;
    return {};
  }

  // The power of ten of the first significant digit plus one: positive for
  // numbers of magnitude 1 and above, zero or negative below.
  static long long DecimalExponent(std::string_view t) {
    size_t i = t.front() == '-' ? 1 : 0;
    long long pos = 0;  // digits before the point, less leading zeros
    bool significant = false;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
      if (t[i] != '0') significant = true;
      if (significant) ++pos;
    }
    if (i < t.size() && t[i] == '.') {
      for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
        if (significant) continue;
        if (t[i] != '0')
          significant = true;
        else
          --pos;
      }
    }
    long long exp = 0;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
      ++i;
      bool neg = i < t.size() && t[i] == '-';
      if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
      for (; i < t.size(); ++i) exp = std::min(exp * 10 + (t[i] - '0'), 1'000'000'000LL);
      if (neg) exp = -exp;
    }
    return pos + exp;
  }
};

bool IsHex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return false;
  for (size_t k = i; k < i + 4; ++k)
    if (!std::isxdigit(static_cast<unsigned char>(s[k]))) return false;
  return true;
}

unsigned Hex4(std::string_view s, size_t i) {
  unsigned v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// A \u escape of a surrogate that does not open a valid pair reads as U+FFFD,
// as an invalid byte does; the escape is rewritten in place (same length) to
// \ufffd so that the parser sees the replacement. Returns the text unchanged
// (no copy) when there is no such escape.
std::string_view ReplaceLoneSurrogates(std::string_view text, std::string& storage) {
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) continue;
    if (text[i + 1] != 'u' || !IsHex4(text, i + 2)) {
      ++i;  // a two-character escape
      continue;
    }
    unsigned u = Hex4(text, i + 2);
    if (u >= 0xD800 && u < 0xDC00 && i + 12 <= text.size() && text[i + 6] == '\\' &&
        text[i + 7] == 'u' && IsHex4(text, i + 8)) {
      unsigned low = Hex4(text, i + 8);
      if (low >= 0xDC00 && low < 0xE000) {
        i += 11;  // a valid pair
        continue;
      }
    }
    if (u >= 0xD800 && u < 0xE000) {
      if (storage.empty()) storage.assign(text);
      storage.replace(i + 2, 4, "fffd");
      text = storage;
    }
    i += 5;
  }
  return text;
}

Result<Value> ParseImpl(std::string_view text, bool whole) {
  boost::json::parse_options po;
  po.max_depth = 10000;
  // Go reads invalid UTF-8 in strings (as U+FFFD) rather than refusing the
  // text; the writer turns such bytes into \ufffd on the way out.
  po.allow_invalid_utf8 = true;
  std::string storage;
  text = ReplaceLoneSurrogates(text, storage);
  boost::json::basic_parser<TreeHandler> p(po);
  p.handler().st.reset();
  boost::system::error_code ec;
  size_t used = p.write_some(true, text.data(), text.size(), ec);
  if (!ec && !p.done()) p.write_some(false, nullptr, 0, ec);
  if (ec) {
    if (!p.handler().out_of_range.empty())
      return Fail(
          NewError(fmt::format("json: cannot unmarshal number {} into Go value of type float64",
                               p.handler().out_of_range)));
    if (text.empty() || TrimSpace(text).empty())
      return Fail(NewError("unexpected end of JSON input"));
    return Fail(NewError(fmt::format("invalid JSON: {}", ec.message())));
  }
  if (whole && !TrimSpace(text.substr(used)).empty())
    return Fail(NewError("invalid character after top-level value"));
  return p.handler().st.release();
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

namespace {

// "-0", which the reader keeps as a double so that a float read keeps its sign.
bool IsNegativeZero(const Value& v) {
  return v.is_double() && v.get_double() == 0 && std::signbit(v.get_double());
}

}  // namespace

Error DecodeInteger(const Value& v, long long& out, long long min, long long max,
                    const char* type) {
  if (v.is_null()) return {};
  if (IsNegativeZero(v)) {
    out = 0;
    return {};
  }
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
  if (IsNegativeZero(v)) {
    out = 0;
    return {};
  }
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
