#include "ws/message.h"

#include <cmath>

namespace tamo::ws {
namespace {

// JSON has no NaN or infinities; a value holding one cannot be sent (the
// writer would silently turn it into null).
Error checkNumbers(const json::Value& v) {
  if (v.is_double()) {
    double d = v.get_double();
    if (std::isnan(d)) return NewError("json: unsupported value: NaN");
    if (std::isinf(d))
      return NewError(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  } else if (v.is_array()) {
    for (const auto& e : v.get_array()) {
      if (Error err = checkNumbers(e)) return err;
    }
  } else if (v.is_object()) {
    for (const auto& kv : v.get_object()) {
      if (Error err = checkNumbers(kv.value())) return err;
    }
  }
  return {};
}

// Parses RFC 3339 text ("2006-01-02T15:04:05.999999999Z07:00") as a time
// value's JSON form is read.
Error parseTimestamp(std::string_view s, WallTime& out) {
  if (!ParseRfc3339(s, out))
    return NewError("parsing time \"" + std::string(s) + "\" as RFC 3339: invalid");
  return {};
}

Error decodeTimestamp(const json::Value& v, WallTime& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return json::TypeError(v, "time.Time");
  return parseTimestamp(v.get_string(), out);
}

}  // namespace

Result<std::string> Encode(const Message& m) {
  json::Object o;
  o["type"] = m.Type;
  if (!m.Channel.empty()) o["channel"] = m.Channel;
  if (!m.ProcessID.empty()) o["processId"] = m.ProcessID;
  if (m.Data) {
    if (Error err = checkNumbers(*m.Data)) return Fail(err);
    o["data"] = *m.Data;
  }
  std::string stamp = Rfc3339Nano(m.Timestamp, Zone::Local);
  // Four digits, not negative: "9999-12-31T23:00:00-01:00" reads as a year
  // 10000 in UTC.
  if (stamp.size() < 5 || stamp[4] != '-' || stamp[0] == '-')
    return Fail(NewError(
        "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside "
        "of range [0,9999]"));
  o["timestamp"] = std::move(stamp);
  return json::Write(o);
}

Result<Message> Decode(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  Message m;
  if (v->is_null()) return m;
  if (!v->is_object()) return Fail(json::TypeError(*v, "ws.Message"));
  const json::Object& o = v->get_object();
  Error first;
  auto note = [&](Error e) {
    if (e && !first) first = e;
  };
  if (const json::Value* f = json::Field(o, "type")) note(json::Decode(*f, m.Type));
  if (const json::Value* f = json::Field(o, "channel")) note(json::Decode(*f, m.Channel));
  if (const json::Value* f = json::Field(o, "processId")) note(json::Decode(*f, m.ProcessID));
  if (const json::Value* f = json::Field(o, "data"); f && !f->is_null()) m.Data = *f;
  if (const json::Value* f = json::Field(o, "timestamp")) note(decodeTimestamp(*f, m.Timestamp));
  if (first) return Fail(first);
  return m;
}

}  // namespace tamo::ws
