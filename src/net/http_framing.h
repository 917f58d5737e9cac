#pragma once

// Internal to the net module: the checks a request head passes before its body
// is read, so that the length of every message on a connection is beyond doubt.

#include <optional>
#include <string_view>

#include "net/headers.h"

namespace tamo::net::detail {

// The reply that refuses a request head; the connection closes after it.
struct HeadFault {
  int status;
  std::string_view reason;  // shown after the status text
};

// Refuses what RFC 9112 leaves ambiguous: Transfer-Encoding on HTTP/1.0, a
// coding list whose last coding is not "chunked" or that repeats it (400), a
// coding other than "chunked" (501), Transfer-Encoding together with
// Content-Length, a Content-Length that is repeated, a list or not a decimal
// number (400), more than one Host field, or a Host that is not a valid
// host[:port] with a port up to 65535 (400).
std::optional<HeadFault> CheckRequestHead(unsigned version, const Headers& h);

// Whether `host` is a Host field value the server accepts ("" included).
bool ValidHostField(std::string_view host);

// Whether a Sec-WebSocket-Key is the Base64 form of 16 bytes.
bool ValidChallengeKey(std::string_view key);

}  // namespace tamo::net::detail
