#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tamo::base64 {

// Standard base64 (RFC 4648, with padding).
std::string Encode(std::string_view in);
// The decoded bytes, or nullopt when `in` is not standard padded base64.
std::optional<std::string> Decode(std::string_view in);

}  // namespace tamo::base64
