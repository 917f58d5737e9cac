#pragma once

// JSON as the system writes and reads it. Boost.JSON holds the value tree
// (objects keep insertion order); writing and record decoding follow the
// rules of Go's encoding/json, which the system's wire formats rely on.

#include <boost/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace tamo::json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;

struct WriteOptions {
  bool indent = false;      // two spaces per level, no prefix (files)
  bool escape_html = true;  // <, >, & as \u003c, \u003e, \u0026
};

// Writes `v`: members in the object's order, Go's string escapes (invalid UTF-8
// as \ufffd, U+2028/U+2029 escaped), Go's number forms (integers plain; floats
// shortest round-trip, exponent form only below 1e-6 or from 1e21). NaN and
// infinities, which JSON cannot hold, are written as null.
std::string Write(const Value& v, WriteOptions opts = {});
// A reply body: the value followed by a line feed.
std::string WriteLine(const Value& v);
// A JSON string literal for `s` (the quotes included), HTML-safe.
std::string Literal(std::string_view s);

// An object with the keys of `m` in ascending byte order (objects built from maps).
Object FromMap(const std::map<std::string, Value>& m);
// A shallow copy of `o` with its keys sorted in ascending byte order.
Object Sorted(const Object& o);

// Parses exactly one JSON value; anything but white space after it is an error.
Result<Value> Parse(std::string_view text);
// Reads one JSON value and ignores whatever follows it.
Result<Value> ParseFirst(std::string_view text);

// The member matching `name` without regard to case (an exact match is not
// preferred; as in Go the last matching key wins), or null when absent.
const Value* Field(const Object& o, std::string_view name);

// ---- decoding into records, with Go's rules --------------------------------
// Missing members and nulls leave the destination unchanged; a wrong JSON type is
// an error, but decoding goes on and the first error is returned; numbers into
// integers must be integral and in range.

Error Decode(const Value& v, std::string& out);
Error Decode(const Value& v, bool& out);
Error Decode(const Value& v, double& out);
Error Decode(const Value& v, Value& out);
Error DecodeInteger(const Value& v, long long& out, long long min, long long max, const char* type);
Error DecodeUnsigned(const Value& v, unsigned long long& out, unsigned long long max,
                     const char* type);

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Error Decode(const Value& v, T& out) {
  if (v.is_null()) return {};
  if constexpr (std::is_signed_v<T>) {
    long long x = out;
    Error e = DecodeInteger(v, x, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                            sizeof(T) == 8 ? "int64" : "int");
    if (!e) out = static_cast<T>(x);
    return e;
  } else {
    unsigned long long x = out;
    Error e = DecodeUnsigned(v, x, std::numeric_limits<T>::max(), "uint");
    if (!e) out = static_cast<T>(x);
    return e;
  }
}

template <class T>
Error Decode(const Value& v, std::vector<T>& out);
template <class T>
Error Decode(const Value& v, std::map<std::string, T>& out);
template <class T>
Error Decode(const Value& v, std::optional<T>& out);

// The JSON kind name used in decode errors ("string", "number", "object", ...).
const char* KindName(const Value& v);
// "json: cannot unmarshal <kind> into Go value of type <type>".
Error TypeError(const Value& v, std::string_view type);

// Reads the members of one record. Use from a record's Decode overload:
//   Error Decode(const json::Value& v, Label& out) {
//     json::Fields f(v, "Label");
//     f("id", out.id); f("name", out.name); f("color", out.color);
//     return f.Done();
//   }
class Fields {
 public:
  Fields(const Value& v, std::string_view record);
  template <class T>
  Fields& operator()(std::string_view name, T& out) {
    if (!obj_) return *this;
    const Value* m = Field(*obj_, name);
    if (!m) return *this;
    using tamo::json::Decode;
    Error e = Decode(*m, out);
    if (e && !first_) first_ = FieldError(name, e);
    return *this;
  }
  // Whether the object holds a member matching `name`.
  bool Has(std::string_view name) const { return obj_ && Field(*obj_, name); }
  // The first error met (including "not an object"), or success.
  Error Done() const { return first_; }

 private:
  Error FieldError(std::string_view name, const Error& e) const;
  const Object* obj_ = nullptr;
  std::string record_;
  Error first_;
};

// Parses `text` and decodes it into `out`.
template <class T>
Error Unmarshal(std::string_view text, T& out) {
  auto v = Parse(text);
  if (!v) return v.error();
  using tamo::json::Decode;
  return Decode(*v, out);
}

template <class T>
Error Decode(const Value& v, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return TypeError(v, "slice");
  out.clear();
  out.reserve(v.as_array().size());
  Error first;
  for (const auto& item : v.as_array()) {
    T x{};
    Error e = Decode(item, x);
    if (e && !first) first = e;
    out.push_back(std::move(x));
  }
  return first;
}

template <class T>
Error Decode(const Value& v, std::map<std::string, T>& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeError(v, "map");
  Error first;
  for (const auto& kv : v.as_object()) {
    T x{};
    Error e = Decode(kv.value(), x);
    if (e && !first) first = e;
    out[std::string(kv.key())] = std::move(x);
  }
  return first;
}

template <class T>
Error Decode(const Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T x{};
  Error e = Decode(v, x);
  out = std::move(x);
  return e;
}

}  // namespace tamo::json
