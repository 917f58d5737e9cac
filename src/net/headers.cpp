#include "net/headers.h"

#include <algorithm>

namespace tamo::net {
namespace {

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

bool isTokenByte(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// Go's textproto.CanonicalMIMEHeaderKey: "content-type" -> "Content-Type"; a name
// holding a byte that is not a token byte is kept as it is.
std::string canonicalKey(std::string name) {
  if (!std::all_of(name.begin(), name.end(),
                   [](char c) { return isTokenByte(static_cast<unsigned char>(c)); })) {
    return name;
  }
  bool upper = true;
  for (char& c : name) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - ('a' - 'A'));
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + ('a' - 'A'));
    }
    upper = c == '-';
  }
  return name;
}

}  // namespace

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (equalFoldAscii(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return equalFoldAscii(f.first, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (equalFoldAscii(k, name)) out.push_back(v);
  }
  return out;
}

void Headers::Set(std::string name, std::string value) {
  name = canonicalKey(std::move(name));
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const auto& f) { return equalFoldAscii(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::move(name), std::move(value));
    return;
  }
  // The first field keeps its place; later duplicates go.
  it->first = std::move(name);
  it->second = std::move(value);
  const std::string& kept = it->first;
  auto first_dup = std::next(it);
  fields_.erase(std::remove_if(first_dup, fields_.end(),
                               [&](const auto& f) { return equalFoldAscii(f.first, kept); }),
                fields_.end());
}

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(canonicalKey(std::move(name)), std::move(value));
}

void Headers::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const auto& f) { return equalFoldAscii(f.first, name); }),
                fields_.end());
}

}  // namespace tamo::net
