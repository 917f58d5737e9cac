#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tamo::testing {

// The whole content of a file, byte for byte; "" when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace tamo::testing
