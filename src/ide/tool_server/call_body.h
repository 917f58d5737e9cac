#pragma once

// The body of a REST tool call, {"tool": name, "params": {...}}, as both tool
// servers read it.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "base/json.h"
#include "net/http_server.h"

namespace tamo::ide::tools {

inline constexpr size_t kMaxCallBody = 1 << 20;

struct CallRequest {
  std::string tool;     // "" when absent or null
  json::Object params;  // empty when absent or null
  bool has_params = false;
};

// Reads the first JSON value of the body, which must end within the first
// `limit` bytes (what follows it is not read), as a call request: keys matched
// without regard to case, other keys ignored, null leaving a member empty, a
// member of another JSON type refusing the body. Empty when the body cannot be
// read that way, or when the server refused it as too large.
std::optional<CallRequest> ReadCallBody(const net::Request& req, size_t limit = kMaxCallBody);

// Answers a REST tool call: "Method not allowed" (405) unless it is a POST,
// "invalid request body" (400) when ReadCallBody refuses the body, else what
// `run` makes of the call, as one line of JSON (200, application/json).
void ServeCall(const net::Request& req, net::Response& resp,
               const std::function<json::Object(const CallRequest&)>& run);

}  // namespace tamo::ide::tools
