#include "net/headers.h"

#include <algorithm>

#include "net/text.h"

namespace tamo::net {
namespace {

// Go's textproto.CanonicalMIMEHeaderKey: "content-type" -> "Content-Type"; a name
// holding a byte that is not a token byte is kept as it is.
std::string canonicalKey(std::string name) {
  // Most names arrive canonical already: then nothing is written.
  bool upper = true;
  size_t first_change = std::string::npos;
  for (size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (!IsTokenByte(c)) return name;
    bool wrong = upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z');
    if (wrong && first_change == std::string::npos) first_change = i;
    upper = c == '-';
  }
  if (first_change == std::string::npos) return name;
  upper = first_change == 0 || name[first_change - 1] == '-';
  for (size_t i = first_change; i < name.size(); ++i) {
    char& c = name[i];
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
