#pragma once

// Internal to the net module: how the server writes replies on the wire.

#include <string>
#include <string_view>

#include "net/http_server.h"

namespace tamo::net::detail {

// The part of Go's DetectContentType that matters for replies built in memory.
std::string_view SniffContentType(std::string_view body);

// The current time as an HTTP date, "Sun, 06 Nov 1994 08:49:37 GMT".
std::string_view HttpDate();

// Go's reply to a request it could not read: no length, connection closed.
std::string EarlyReply(int code, std::string_view detail = {});

// The bytes of `resp` answering `req` (which arrived as HTTP/1.`minor`): status
// line, the handler's fields sorted by name, Date, Content-Length and a sniffed
// Content-Type, then the body. `close_after` says whether the connection ends
// after it; `keep_alives` false makes it end.
std::string WriteResponse(unsigned version, const Request& req, Response& resp, bool keep_alives,
                          bool& close_after);

}  // namespace tamo::net::detail
