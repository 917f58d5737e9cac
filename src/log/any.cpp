#include "log/any.h"

#include <charconv>
#include <cmath>
#include <string>

#include "base/time_format.h"

namespace tamo::log {

namespace {

// Go's %v of a float64: the shortest digits that round-trip, in exponent form
// when the exponent is below -4 or at least 6 (strconv's 'g' with precision -1).
std::string formatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  auto epos = s.find('e');
  int exp = std::stoi(s.substr(epos + 1));
  if (d != 0 && (exp < -4 || exp >= 6)) return s;
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

}  // namespace

const std::string& Any::Str() const {
  static const std::string empty;
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  return empty;
}

tamo::Error Any::Err() const {
  if (auto* e = std::get_if<tamo::Error>(&v_)) return *e;
  return {};
}

std::string Any::Text() const {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(long long n) const { return std::to_string(n); }
    std::string operator()(unsigned long long n) const { return std::to_string(n); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(double d) const { return formatFloat(d); }
    std::string operator()(std::chrono::nanoseconds d) const { return FormatDuration(d); }
    std::string operator()(const tamo::Error& e) const { return e.Text(); }
  };
  return std::visit(Visitor{}, v_);
}

}  // namespace tamo::log
