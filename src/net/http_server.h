#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "net/headers.h"

namespace tamo::net {

class WebSocketConn;
struct UpgradeOptions;

// One received request, handed to its route's handler.
class Request {
 public:
  std::string method;     // "GET", "POST", ...
  std::string target;     // as received: path and query
  std::string path;       // percent-decoded path, without the query
  std::string raw_query;  // the text after "?", undecoded
  Headers headers;
  std::string remote_addr;  // "127.0.0.1:54321"
  std::string host;         // the Host header

  // The body when it is at most `limit` bytes; otherwise the error
  // "http: request body too large" (Go's MaxBytesReader text).
  Result<std::string> Body(size_t limit) const;
  // The value of query parameter `name` (first occurrence, decoded), or "".
  std::string Query(std::string_view name) const;

  // Turns this request's connection into a WebSocket (server side) with
  // gorilla/websocket's checks and error texts. On failure the error reply (400,
  // 403 for a refused origin, 405 for a method other than GET) has already been
  // placed in `resp`, and the error says why. On success the connection belongs
  // to the returned WebSocketConn, which may outlive the handler, and `resp` is
  // not sent. Call at most once, from the handler, with net/websocket.h included.
  Result<std::shared_ptr<WebSocketConn>> UpgradeWebSocket(const UpgradeOptions& opts,
                                                          struct Response& resp) const;

  struct Impl;
  std::shared_ptr<Impl> impl_;  // the server's connection state; not for handlers
};

// The reply a handler fills. Defaults: 200, no headers, empty body.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

// Go's http.StatusText: "Not Found" for 404, "" for an unknown code.
std::string_view StatusText(int code);

// Fills `resp` with the plain-text error form: body `msg` and a line feed,
// Content-Type "text/plain; charset=utf-8", X-Content-Type-Options "nosniff".
void PlainError(Response& resp, std::string_view msg, int status);

using Handler = std::function<void(const Request&, Response&)>;
// Runs before routing for every request (WebSocket upgrades included); returning
// false sends `resp` as it stands and skips the route. It runs where the route's
// handler would (on the I/O thread for a route that never blocks), and on a
// worker for a request no route takes, so a guard that answers those itself
// may block.
using Guard = std::function<bool(const Request&, Response&)>;

struct ServerOptions {
  // Bodies larger than this are refused by the server with 413 before any
  // handler runs; handlers apply their own, smaller limits through Body().
  size_t max_body_bytes = 16 << 20;
  // Threads that read and write connections; 0 sizes them to the machine.
  size_t io_threads = 0;
  // Threads that run handlers of routes that may block, at most.
  size_t max_workers = 256;
  // Connections still speaking HTTP at once, at most (WebSocket connections
  // handed out by an upgrade do not count). Beyond it a new connection gets a
  // 503 and is closed at once; the ones being served carry on. The cap never
  // exceeds a quarter of the process's descriptor limit, so that a full
  // listener leaves descriptors for everything else.
  size_t max_connections = 1024;
  // A request's header must arrive within this time of its first byte.
  std::chrono::seconds header_timeout{10};
  // Keep-alive connections idle this long are closed; a body must also arrive
  // within this time of its header.
  std::chrono::seconds idle_timeout{120};
};

struct RouteOptions {
  // A body over the server's max_body_bytes reaches the handler as a failed
  // read (Body() gives the too-large error) instead of the server's own 413,
  // so the route answers it in its own form; the connection closes after.
  bool oversized_body_to_handler = false;
  // The handler never blocks (no disk, network, lock held for long or wait on
  // another thread) on the requests `never_blocks_when` accepts (every request
  // when it is empty): those run on the I/O thread that read them, the others
  // on a worker. The condition runs on the I/O thread too.
  bool never_blocks = false;
  std::function<bool(const Request&)> never_blocks_when = {};
  // The handler's reply is the same for every request and never changes (a
  // catalogue): it runs once, for the first request that passes the guard, and
  // its reply is sent as built then to every later one. Such a route answers a
  // body over max_body_bytes with the server's 413.
  bool fixed_reply = false;
};

// An HTTP/1.1 server with exact-path routes. Handlers run on a worker pool that
// grows whenever all workers are busy (up to its ceiling), so a blocking handler
// never stalls other requests; idle workers retire. A route marked never_blocks
// runs its handler on the I/O thread that read the request, which saves two
// thread hand-overs. Register routes before Listen.
class HttpServer {
 public:
  explicit HttpServer(ServerOptions opts = {});
  // Closes at once (WebSocket connections it upgraded included), then waits for
  // handlers still running.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Routes `path` exactly, for every method. Other paths answer 404 with
  // "404 page not found\n" in the plain-text error form.
  // When no worker thread can be started, a request meant for one is answered
  // 503.
  void Handle(std::string path, Handler h, RouteOptions opts = {});
  // The guard runs where the route's handler runs, so it must never block.
  void SetGuard(Guard g);

  // Binds "host:port" (port 0 picks one) and starts serving in the background.
  // A bind failure is returned, e.g. "listen tcp 127.0.0.1:9877: bind: address
  // already in use".
  Error Listen(std::string_view host_port);
  // The bound address ("127.0.0.1:54321") once listening, else "".
  std::string Addr() const;
  // Stops accepting, lets requests in progress finish, closes idle connections.
  // Returns ctx's error if its deadline passes first (the rest are then cut).
  // Upgraded WebSocket connections are left alone, as Go leaves hijacked ones.
  // Replies sent meanwhile carry "Connection: close". Not from a handler.
  Error Shutdown(const Context& ctx);
  // Closes the listener and every connection at once.
  void Close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tamo::net
