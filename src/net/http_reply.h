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

// What of a reply does not depend on the request it answers, ready for the
// wire: the handler's fields sorted by name (stable, so repeated fields keep
// their order), a sniffed Content-Type when it set none, and the body.
struct PreparedReply {
  int code = 200;
  std::string fields;  // "Name: value\r\n" each
  // Where the handler's Connection fields lie in `fields`, which a closing
  // reply leaves out.
  size_t connection_begin = 0, connection_end = 0;
  bool asks_close = false;       // its Connection field holds "close"
  bool asks_keep_alive = false;  // its Connection field is "keep-alive"
  bool has_date = false;
  bool body_allowed = true;
  std::string_view content_type;  // sniffed, "" when the handler set one
  std::string body;
};
PreparedReply PrepareReply(Response&& resp);

// Appends to `out` the head of `reply` answering `req` (which arrived as
// HTTP/1.`minor`): status line, the fields, Date, Content-Length and the
// sniffed Content-Type. `close_after` says whether the connection ends after
// it; `keep_alives` false makes it end. The body follows the head unless
// SendsBody is false.
void WriteHead(unsigned version, const Request& req, const PreparedReply& reply, bool keep_alives,
               bool& close_after, std::string& out);
bool SendsBody(const Request& req, const PreparedReply& reply);

}  // namespace tamo::net::detail
