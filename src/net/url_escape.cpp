/*
 * Percent-encodes strings for URL paths and queries and decodes them again. Both encoders share
 * one loop and differ in the mode they pass, which decides what stays literal and how a space is
 * written. Decoding is all or nothing: a malformed escape yields false and an empty output.
 */
#include "net/url_escape.h"

namespace tamo::net {
namespace {

enum class Mode { kPathSegment, kQueryComponent };

// Go's shouldEscape for the two modes this package offers.
bool shouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // In a path segment these four are escaped and the other six stay, so "a/b=c" becomes
      // "a%2Fb=c".
      if (mode == Mode::kPathSegment) return c == '/' || c == ';' || c == ',' || c == '?';
      return true;
    default:
      return true;
  }
}

std::string escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (!shouldEscape(c, mode)) {
      out.push_back(ch);
    } else if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      // The high four bits come first: '/' is 0x2F, giving '2' then 'F'.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string PathEscape(std::string_view s) { return escape(s, Mode::kPathSegment); }

std::string QueryEscape(std::string_view s) { return escape(s, Mode::kQueryComponent); }

bool Unescape(std::string_view s, bool plus_as_space, std::string& out) {
  // Decoding goes into a local, so the output takes a value once the whole input has proved valid.
  std::string result;
  result.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must exist: "%4" has size 2, and 0 + 2 >= 2 rejects it.
      if (i + 2 >= s.size()) {
        out.clear();
        return false;
      }
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) {
        out.clear();
        return false;
      }
      result.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      result.push_back(' ');
    } else {
      result.push_back(c);
    }
  }
  out = std::move(result);
  return true;
}

}  // namespace tamo::net
