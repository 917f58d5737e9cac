// The hub's message records, as read from a client's text frame: whatever
// decodes must encode (unless its timestamp's year in the local zone is not
// one RFC 3339 can write), its encoding must decode, and from the second
// encoding on the text no longer changes (the first may still turn invalid
// bytes into escapes of U+FFFD).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ws/message.h"

namespace {

std::string reencode(std::string_view text) {
  auto m = tamo::ws::Decode(text);
  if (!m) std::abort();
  auto out = tamo::ws::Encode(*m);
  if (!out) std::abort();
  return *out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = tamo::ws::Decode(text);
  if (!m) return 0;
  auto first = tamo::ws::Encode(*m);
  if (!first) {
    if (first.error().Text().find("year outside of range [0,9999]") == std::string::npos)
      std::abort();
    return 0;
  }
  const std::string second = reencode(*first);
  if (reencode(second) != second) std::abort();
  return 0;
}
