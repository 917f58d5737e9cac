// Configuration text of each format, and the YAML written back from what was
// read: no input may crash, hang or exhaust memory (aliases included).
#include <cstdint>
#include <string_view>

#include "config/formats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kFormats[] = {"yaml", "json", "toml", "env"};
  std::string_view format = kFormats[data[0] % 4];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto tree = tamo::config::ParseConfig(format, text);
  if (!tree) return 0;
  std::string yaml = tamo::config::EmitYaml(*tree);
  (void)tamo::config::ParseConfig("yaml", yaml);
  return 0;
}
