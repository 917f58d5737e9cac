#pragma once

#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace tamo::config {

// Parses configuration text of one format ("yaml"/"yml", "json", "toml",
// "env"/"dotenv", compared without regard to case) into a tree whose map keys
// are lower-cased. Any other format, and text that is not a map at its top, fails.
Result<json::Object> ParseConfig(std::string_view format, std::string_view text);

// A copy of `v` with the keys of every map lower-cased.
json::Value LowerKeys(const json::Value& v);

// Serialises a tree as YAML (used to write a configuration back).
std::string EmitYaml(const json::Object& tree);

}  // namespace tamo::config
