#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamo {

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Case-insensitive comparison with Unicode simple folding for ASCII and
// Latin-1/Greek/Cyrillic letters (Go's strings.EqualFold for common text).
bool EqualFold(std::string_view a, std::string_view b);
// Trims ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
std::string_view TrimSpace(std::string_view s);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
// Splits at every `sep` (Go's strings.Split): "" gives {""}.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep);
// Parses a whole decimal integer (optional sign); false on anything else or overflow.
bool ParseInt64(std::string_view s, long long& out);
// Standard base64 (RFC 4648 alphabet, "=" padding).
std::string Base64Encode(std::string_view in);
// The bytes of standard padded base64 text, or nullopt when `in` is not that.
std::optional<std::string> Base64Decode(std::string_view in);

}  // namespace tamo
