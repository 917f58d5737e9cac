#pragma once

// Keeps web pages away from the loopback tool servers. A page in the user's
// browser can reach 127.0.0.1 (a simple cross-origin POST, or DNS rebinding
// behind a name of its own), so requests must name the loopback as their host,
// and a request that carries an Origin must come from a local page.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_server.h"

namespace tamo::ide {

// Whether a Host header value names the loopback: 127.0.0.1, localhost or
// [::1], with or without a port.
bool IsLoopbackHost(std::string_view host);

// Whether an Origin header value is http://localhost or http://127.0.0.1 (any
// port), or exactly one of `extra` (such as the application's own front-end).
bool IsAllowedOrigin(std::string_view origin, std::span<const std::string> extra);

// A server guard that answers 403 "forbidden" (plain text) to a request whose
// Host is not the loopback or whose Origin, when present, is not allowed.
// Requests without an Origin (agents) pass on their Host alone, and a request
// without any Host (HTTP/1.0) passes on its Origin alone.
net::Guard LoopbackGuard(std::vector<std::string> extra_origins = {});

}  // namespace tamo::ide
