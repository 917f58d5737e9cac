#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tamo::forge {

// The forge's base URL and access token as resolved at start-up.
struct ResolvedConfig {
  std::string URL{};
  std::string Token{};
};

// Resolves URL and token, lowest precedence first: the configuration store's
// forge.url / forge.token, the environment's FORGE_URL / FORGE_TOKEN (when not
// empty), then the flags (when not empty); the URL defaults to
// "http://localhost:4000". Never fails: a store that cannot be opened counts as
// empty.
Result<ResolvedConfig> ResolveConfig(std::string_view flag_url, std::string_view flag_token);

}  // namespace tamo::forge
