#include "net/headers.h"

#include <algorithm>

#include "net/text.h"

namespace tamo::net {
namespace {

// Go's textproto.CanonicalMIMEHeaderKey: "content-type" -> "Content-Type"; a name
// holding a byte that is not a token byte is kept as it is.
std::string canonicalKey(std::string name) {
  if (!std::all_of(name.begin(), name.end(),
                   [](char c) { return IsTokenByte(static_cast<unsigned char>(c)); })) {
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
    if (EqualFoldAscii(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return EqualFoldAscii(f.first, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFoldAscii(k, name)) out.push_back(v);
  }
  return out;
}

void Headers::Set(std::string name, std::string value) {
  name = canonicalKey(std::move(name));
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const auto& f) { return EqualFoldAscii(f.first, name); });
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
                               [&](const auto& f) { return EqualFoldAscii(f.first, kept); }),
                fields_.end());
}

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(canonicalKey(std::move(name)), std::move(value));
}

void Headers::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const auto& f) { return EqualFoldAscii(f.first, name); }),
                fields_.end());
}

bool HasToken(const Headers& h, std::string_view name, std::string_view token) {
  for (const auto& [k, v] : h.All()) {
    if (!EqualFoldAscii(k, name)) continue;
    bool found =
        !ForEachListElement(v, [&](std::string_view e) { return !EqualFoldAscii(e, token); });
    if (found) return true;
  }
  return false;
}

}  // namespace tamo::net
