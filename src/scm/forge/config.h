#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tamo::forge {

// The deadline of a whole forge request when the configuration sets none.
inline constexpr std::chrono::milliseconds kDefaultRequestTimeout = std::chrono::seconds(30);
// The deadline of establishing a connection; a shorter request deadline wins.
inline constexpr std::chrono::milliseconds kDefaultConnectTimeout = std::chrono::seconds(10);

// The forge's base URL, access token and request deadlines as resolved at start-up.
struct ResolvedConfig {
  std::string URL{};
  std::string Token{};
  // forge.timeout: a duration text such as "30s" or "1m30s" (a bare number
  // counts nanoseconds) bounding each whole request; missing, unreadable, zero
  // or negative gives kDefaultRequestTimeout.
  std::chrono::milliseconds Timeout = kDefaultRequestTimeout;
  // min(kDefaultConnectTimeout, Timeout).
  std::chrono::milliseconds ConnectTimeout = kDefaultConnectTimeout;
};

// Resolves URL and token, lowest precedence first: the configuration store's
// forge.url / forge.token, the environment's FORGE_URL / FORGE_TOKEN (when not
// empty), then the flags (when not empty); the URL defaults to
// "http://localhost:4000". The deadlines come from the store's forge.timeout
// (TAMO_CONFIG_FORGE_TIMEOUT overrides it). Never fails: a store that cannot be
// opened counts as empty.
Result<ResolvedConfig> ResolveConfig(std::string_view flag_url, std::string_view flag_token);

}  // namespace tamo::forge
