#pragma once

#include <string>
#include <string_view>

namespace tamo::crypto {

// The HMAC-SHA256 of `data` under `key`, as 64 lower-case hex digits.
std::string HmacSha256Hex(std::string_view key, std::string_view data);

// Compares two texts in time that depends only on their lengths, so that a
// caller guessing a signature learns nothing from how long a refusal takes.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace tamo::crypto
