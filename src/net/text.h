#pragma once

// The ASCII text rules HTTP and WebSocket framing share: case folding, tokens,
// optional white space and comma-separated lists.

#include <array>
#include <string>
#include <string_view>

namespace tamo::net {

// Equal when ASCII letters are compared without regard to case (no other folding).
bool EqualFoldAscii(std::string_view a, std::string_view b);
bool HasPrefixFoldAscii(std::string_view s, std::string_view prefix);
std::string ToLowerAscii(std::string_view s);

namespace detail {
inline constexpr auto kTokenBytes = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();
}  // namespace detail

// A tchar of RFC 9110: a letter, a digit or one of !#$%&'*+-.^_`|~.
inline bool IsTokenByte(unsigned char c) { return detail::kTokenBytes[c]; }
// A non-empty token, as a header field name must be.
bool IsToken(std::string_view s);

// Spaces and tabs removed at both ends.
std::string_view TrimOws(std::string_view s);

// Calls `f` with each element of a comma-separated list, trimmed, empty ones
// included; returns false as soon as `f` does.
template <typename F>
bool ForEachListElement(std::string_view list, F&& f) {
  for (;;) {
    size_t comma = list.find(',');
    if (!f(TrimOws(list.substr(0, comma)))) return false;
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace tamo::net
