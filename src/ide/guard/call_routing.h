#pragma once

// Which tool calls a loopback tool server answers on its I/O thread.

#include <functional>
#include <string_view>

#include "net/http_server.h"

namespace tamo::ide {

// A route condition for "/mcp/call": true (answer inline) for a request that is
// not a POST, a body that is not a call (it is refused at once), or a call of a
// tool `never_blocks` accepts; false for a body too large to read twice on the
// I/O thread.
// A route condition for the REST description that shares its path with the MCP
// endpoint: anything but a POST (an MCP message, which may run a tool).
bool NotPost(const net::Request& req);

std::function<bool(const net::Request&)> InlineCalls(
    std::function<bool(std::string_view tool)> never_blocks);

}  // namespace tamo::ide
