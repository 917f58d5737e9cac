#pragma once

#include <string>
#include <string_view>

namespace tamo::net {

// Go's url.PathEscape: escapes everything but unreserved characters and
// "$&+:=@" (so "/", ";", "," and "?" become %2F, %3B, %2C, %3F), upper-case hex.
std::string PathEscape(std::string_view s);
// Go's url.QueryEscape: as PathEscape but space becomes "+" and only unreserved
// characters stay.
std::string QueryEscape(std::string_view s);
// Decodes %XX (and "+" as space when `plus_as_space`); false on a bad escape.
bool Unescape(std::string_view s, bool plus_as_space, std::string& out);

}  // namespace tamo::net
