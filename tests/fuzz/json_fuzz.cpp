// Reading any text either fails or gives a value that the writer writes in a
// form that reads back; from the second writing on the text no longer changes
// (the first may still turn invalid bytes into escapes of U+FFFD).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"

namespace {

std::string rewrite(const std::string& text, bool indent) {
  auto v = tamo::json::Parse(text);
  if (!v) std::abort();  // the writer's output must always read
  return tamo::json::Write(*v, {.indent = indent});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = tamo::json::ParseFirst(text);
  auto whole = tamo::json::Parse(text);
  if (whole && !first) std::abort();  // a whole value is also a first value
  if (!first) return 0;
  if (whole && tamo::json::Write(*whole) != tamo::json::Write(*first)) std::abort();
  for (bool indent : {false, true}) {
    const std::string once = rewrite(tamo::json::Write(*first, {.indent = indent}), indent);
    if (rewrite(once, indent) != once) std::abort();
  }
  return 0;
}
