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

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

long long daysFromCivil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Parses RFC 3339 text ("2006-01-02T15:04:05.999999999Z07:00") as a time
// value's JSON form is read.
Error parseTimestamp(std::string_view s, SystemTime& out) {
  const Error bad = NewError("parsing time \"" + std::string(s) + "\" as RFC 3339: invalid");
  int year, mon, day, hour, min, sec;
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mon) ||
      s[7] != '-' || !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, min) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return bad;
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mon < 1 || mon > 12 || day < 1 || day > kDays[mon - 1] || hour > 23 || min > 59 || sec > 59) {
    return bad;
  }
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (mon == 2 && day == 29 && !leap) return bad;
  size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++pos;
    }
    if (pos == start) return bad;
    for (size_t n = pos - start; n < 9; ++n) nanos *= 10;
  }
  long long offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad;
    }
    offset = (oh * 3600LL + om * 60LL) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad;
  }
  if (pos != s.size()) return bad;
  long long secs =
      daysFromCivil(year, mon, day) * 86400LL + hour * 3600LL + min * 60LL + sec - offset;
  out = SystemTime(std::chrono::duration_cast<SystemTime::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
  return {};
}

Error decodeTimestamp(const json::Value& v, SystemTime& out) {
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
  o["timestamp"] = Rfc3339Nano(m.Timestamp, Zone::Local);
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
