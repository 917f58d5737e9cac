#include "net/http_server.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sched.h>
#include <sys/resource.h>

#include "base/plain_log.h"
#include "net/http_framing.h"
#include "net/http_reply.h"
#include "net/text.h"
#include "net/url_escape.h"
#include "net/websocket.h"
#include "net/websocket_detail.h"
#include "net/worker_pool.h"

// GCC 12 pairs Asio's coroutine-frame allocator wrongly with its own delete
// and warns; the frames are allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
// Go's DefaultMaxHeaderBytes.
constexpr size_t kMaxHeaderBytes = 1 << 20;
constexpr size_t kReadChunk = 4096;
constexpr std::string_view kOverCapacity =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 20\r\nConnection: close\r\n\r\ntoo many connections";

// One I/O thread for every three CPUs this process may run on, up to sixteen.
// The threads poll for a while before they sleep (see the runtime), so under
// load each wants a CPU of its own; the rest is left to the workers, the hub
// and whatever else the machine runs (the clients, often), so that an I/O
// thread is not preempted while its connections wait on it.
size_t ioThreadsFor(size_t asked) {
  if (asked > 0) return asked;
  size_t cpus = std::thread::hardware_concurrency();
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<size_t>(CPU_COUNT(&set));
  return std::clamp<size_t>((cpus + 2) / 3, 1, 16);
}

// The connection cap as it applies in this process (see ServerOptions).
size_t effectiveCap(size_t asked) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    asked = std::min<size_t>(asked, std::max<rlim_t>(rl.rlim_cur / 4, 1));
  }
  return std::max<size_t>(asked, 1);
}

// Errors that only say the connection or listener went away on purpose.
bool harmless(const error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         ec == beast::error::timeout || ec == asio::error::eof;
}

// The one place the server reports a failure of its own; Go's server logs only
// accept errors, in this form.
void fail(const error_code& ec, const std::string& what, std::chrono::milliseconds retry) {
  if (harmless(ec)) return;
  PlainLogf("http: Accept error: {}: accept4: {}; retrying in {}ms", what, ErrnoText(ec.value()),
            retry.count());
}

// Splits an origin-form or absolute-form target into path, query and host.
bool splitTarget(std::string_view target, std::string& raw_path, std::string& raw_query,
                 std::string& host) {
  std::string_view rest = target;
  if (!rest.starts_with("/")) {
    size_t scheme = rest.find("://");
    if (scheme != std::string_view::npos) {
      rest.remove_prefix(scheme + 3);
      size_t slash = rest.find_first_of("/?");
      host = std::string(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    }
  }
  size_t q = rest.find('?');
  raw_path = std::string(rest.substr(0, q));
  raw_query = q == std::string_view::npos ? std::string() : std::string(rest.substr(q + 1));
  if (raw_path.empty() && !host.empty()) raw_path = "/";
  return true;
}

}  // namespace

class Session;

// A route whose reply never changes: built by its handler once, for the first
// request that reaches it, and sent as the same bytes ever after.
struct FixedReply {
  std::once_flag once;
  detail::PreparedReply reply;
};

struct Route {
  Handler handler;
  RouteOptions opts;
  std::unique_ptr<FixedReply> fixed;  // when opts.fixed_reply
};

struct HttpServer::Impl {
  ServerOptions opts;
  size_t max_connections = 0;
  std::unordered_map<std::string, Route> routes;
  Guard guard;
  std::unique_ptr<detail::WorkerPool> pool;
  std::shared_ptr<detail::Runtime> rt;
  std::optional<tcp::acceptor> acceptor;
  std::string addr;

  std::mutex mu;
  std::condition_variable cv;
  bool listening = false;
  std::atomic<bool> shutting_down{false};
  bool closed = false;
  bool accept_running = false;
  // Connections still speaking HTTP (upgraded ones leave this set).
  std::unordered_map<Session*, std::weak_ptr<Session>> tracked;
  size_t running_sessions = 0;
  std::vector<std::weak_ptr<WebSocketConn>> websockets;

  asio::awaitable<void> acceptLoop();
  const Route* find(const std::string& path) const {
    auto it = routes.find(path);
    return it == routes.end() ? nullptr : &it->second;
  }
  // Whether `req` is served on the I/O thread that read it.
  bool servedInline(const Route* route, const Request& req) const;
  // Runs the guard and the route's handler. A fixed reply that passes the
  // guard comes back in `fixed` instead of `resp`.
  void serve(const Route* route, const Request& req, Response& resp,
             const detail::PreparedReply*& fixed) const;
  void closeAcceptor();
  std::vector<std::shared_ptr<Session>> trackedSessions();
};

struct Request::Impl {
  std::shared_ptr<Session> session;
  std::string body;
  bool body_too_large = false;  // over max_body_bytes, on a route that sees it
};

// One accepted connection. Its socket lives on one I/O context, run by a single
// thread, and all its state is touched only there; the handler of a route that
// may block runs on a worker while the coroutine waits.
class Session : public std::enable_shared_from_this<Session> {
  using Clock = std::chrono::steady_clock;

 public:
  Session(HttpServer::Impl* srv, std::shared_ptr<detail::Runtime> rt, tcp::socket socket)
      : srv_(srv),
        rt_(std::move(rt)),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        buffer_(kMaxHeaderBytes + 65536) {
    error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) remote_ = detail::EndpointText(ep);
    // As Go's net package does for every TCP connection.
    socket_.set_option(tcp::no_delay(true), ec);
    // Replies are written at once where the socket takes them.
    socket_.non_blocking(true, ec);
  }

  void Start() {
    auto self = shared_from_this();
    asio::co_spawn(socket_.get_executor(), run(), [self](std::exception_ptr) { self->finish(); });
  }

  // Closes the connection (from any thread).
  void Close() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
  }
  // Closes the connection if it is waiting for the next request.
  void CloseIfIdle() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      if (self->idle_) self->closeNow();
    });
  }

  struct Taken {
    tcp::socket socket;
    http::request<http::empty_body> req;
  };
  // Hands the connection over for a WebSocket; called from the handler's thread.
  Result<Taken> TakeSocket() {
    auto p = std::make_shared<std::promise<Result<Taken>>>();
    auto f = p->get_future();
    asio::post(socket_.get_executor(), [self = shared_from_this(), p] {
      if (!self->in_handler_ || self->upgraded_) {
        p->set_value(Fail(NewError("websocket: the connection is no longer available")));
        return;
      }
      if (self->closed_) {
        p->set_value(Fail(NewError("websocket: the connection was closed")));
        return;
      }
      if (self->buffer_.size() > 0) {
        // The client may not send frames before it has seen our answer.
        self->closeNow();
        p->set_value(Fail(NewError("websocket: client sent data before handshake is complete")));
        return;
      }
      self->upgraded_ = true;
      self->untrack();
      self->stopTimer();
      error_code ec;
      self->socket_.non_blocking(false, ec);
      Taken t{std::move(self->socket_),
              http::request<http::empty_body>(self->parser_->get().base())};
      p->set_value(std::move(t));
    });
    return f.get();
  }

  HttpServer::Impl* Server() const { return srv_; }
  const std::shared_ptr<detail::Runtime>& Rt() const { return rt_; }

 private:
  asio::awaitable<void> run();
  // Read one request into a fresh parser_: its head, then (once the head has
  // passed its checks) its body.
  error_code parseBuffered(bool head_only);
  asio::awaitable<error_code> readHead();
  asio::awaitable<error_code> readBody();
  asio::awaitable<error_code> write(std::span<const asio::const_buffer> bufs);
  asio::awaitable<void> writeAndClose(std::string data);
  asio::awaitable<void> lingerClose();

  // The connection closes once `d` from now has passed. Pushing the deadline
  // out costs nothing; the timer, when it fires, looks at the deadline again.
  void setDeadline(Clock::duration d) {
    deadline_ = Clock::now() + d;
    if (deadline_ < armed_) arm(deadline_);
  }
  // No deadline (a handler is running).
  void clearDeadline() { deadline_ = Clock::time_point::max(); }
  void arm(Clock::time_point at) {
    armed_ = at;
    timer_.expires_at(at);
    timer_.async_wait([w = weak_from_this()](error_code ec) {
      if (auto self = w.lock(); self && !ec) self->onTimer();
    });
  }
  void onTimer() {
    armed_ = Clock::time_point::max();
    if (closed_ || upgraded_) return;
    auto now = Clock::now();
    if (deadline_ == Clock::time_point::max()) {
      arm(now + srv_->opts.idle_timeout);  // look again later
    } else if (now < deadline_) {
      arm(deadline_);
    } else {
      closeNow();  // what waits on the socket ends with an error
    }
  }
  void stopTimer() {
    armed_ = Clock::time_point::min();  // never armed again
    timer_.cancel();
  }

  void closeNow() {
    closed_ = true;
    stopTimer();
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }
  void untrack() {
    std::lock_guard lk(srv_->mu);
    srv_->tracked.erase(this);
    srv_->cv.notify_all();
  }
  void finish() {
    std::lock_guard lk(srv_->mu);
    srv_->tracked.erase(this);
    --srv_->running_sessions;
    srv_->cv.notify_all();
  }

  HttpServer::Impl* srv_;
  std::shared_ptr<detail::Runtime> rt_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armed_ = Clock::time_point::max();  // max: not armed
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string head_;  // the reply head being written, its capacity kept
  std::string remote_;
  bool idle_ = false;
  bool closed_ = false;
  bool in_handler_ = false;
  bool upgraded_ = false;
  unsigned version_ = 11;
};

asio::awaitable<error_code> Session::write(std::span<const asio::const_buffer> bufs) {
  // Most replies fit the socket's buffer: written here, without a round
  // through the I/O context.
  error_code ec;
  size_t total = asio::buffer_size(bufs);
  size_t n = socket_.write_some(bufs, ec);
  if (!ec && n == total) co_return ec;
  if (ec && ec != asio::error::would_block) co_return ec;
  std::vector<asio::const_buffer> rest;
  for (auto b : bufs) {
    if (n >= b.size()) {
      n -= b.size();
      continue;
    }
    rest.push_back(b + n);
    n = 0;
  }
  auto [wec, wn] = co_await asio::async_write(socket_, rest, kTok);
  co_return wec;
}

asio::awaitable<void> Session::writeAndClose(std::string data) {
  setDeadline(srv_->opts.idle_timeout);
  asio::const_buffer b = asio::buffer(data);
  error_code ec = co_await write({&b, 1});
  if (!ec) co_await lingerClose();
}

// Go's closeWriteAndWait: send FIN, then give the peer a moment to read the reply
// before the close, so unread input does not turn into a reset that loses it.
asio::awaitable<void> Session::lingerClose() {
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  setDeadline(std::chrono::milliseconds(500));
  char scratch[4096];
  for (;;) {
    auto [rec, n] = co_await socket_.async_read_some(asio::buffer(scratch), kTok);
    if (rec) break;
  }
  closeNow();
}

// Parses what has arrived, up to the end of the head when `head_only`. A message
// that came in one packet needs no read of its own.
error_code Session::parseBuffered(bool head_only) {
  error_code ec;
  while (buffer_.size() > 0 && !parser_->is_done() && !(head_only && parser_->is_header_done())) {
    size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec || used == 0) break;
  }
  if (ec == http::error::need_more) ec = {};
  return ec;
}

asio::awaitable<error_code> Session::readHead() {
  const auto& opts = srv_->opts;
  parser_.emplace();
  parser_->header_limit(kMaxHeaderBytes);
  parser_->body_limit(opts.max_body_bytes);
  if (error_code ec = parseBuffered(true)) co_return ec;
  if (parser_->is_header_done()) co_return error_code();
  // The header must arrive soon after its first byte.
  setDeadline(opts.header_timeout);
  auto [ec, n] = co_await http::async_read_header(socket_, buffer_, *parser_, kTok);
  co_return ec;
}

asio::awaitable<error_code> Session::readBody() {
  if (error_code ec = parseBuffered(false)) co_return ec;
  if (parser_->is_done()) co_return error_code();
  // The body must arrive within the idle timeout of the header.
  setDeadline(srv_->opts.idle_timeout);
  const auto& h = parser_->get();
  if (h.version() >= 11 && EqualFoldAscii(h[http::field::expect], "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::const_buffer b = asio::buffer(kContinue);
    if (error_code ec = co_await write({&b, 1})) co_return ec;
  }
  auto [ec, n] = co_await http::async_read(socket_, buffer_, *parser_, kTok);
  co_return ec;
}

asio::awaitable<void> Session::run() {
  const auto& opts = srv_->opts;
  for (;;) {
    idle_ = true;
    if (closed_ || srv_->shutting_down.load()) break;
    if (buffer_.size() == 0) {
      setDeadline(opts.idle_timeout);
      auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(kReadChunk), kTok);
      if (ec) break;
      buffer_.commit(n);
    }
    idle_ = false;

    error_code ec = co_await readHead();
    Request req;
    if (!ec) {
      const auto& h = parser_->get();
      for (const auto& f : h) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
      if (auto fault = detail::CheckRequestHead(h.version(), req.headers)) {
        co_await writeAndClose(detail::EarlyReply(fault->status, fault->reason));
        break;
      }
      ec = co_await readBody();
    }
    // An oversized body ends the connection; a route may answer it first.
    bool oversized = ec == http::error::body_limit;
    if (ec && !oversized) {
      // Network errors and timeouts end the connection without a reply.
      bool parse_error =
          &ec.category() == &http::make_error_code(http::error::bad_method).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message;
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        co_await writeAndClose(detail::EarlyReply(431));
      } else if (parse_error) {
        co_await writeAndClose(detail::EarlyReply(400));
      }
      break;
    }
    clearDeadline();

    auto& msg = parser_->get();
    version_ = msg.version();
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    std::string raw_path;
    std::string url_host;
    splitTarget(req.target, raw_path, req.raw_query, url_host);
    if (!Unescape(raw_path, false, req.path)) {
      co_await writeAndClose(detail::EarlyReply(400));
      break;
    }
    const Route* route = srv_->find(req.path);
    if (oversized && !(route && route->opts.oversized_body_to_handler && !route->fixed)) {
      co_await writeAndClose(detail::EarlyReply(413));
      break;
    }
    bool has_host = msg.find(http::field::host) != msg.end();
    req.host = url_host.empty() ? req.headers.Get("Host") : url_host;
    if (version_ >= 11 && !has_host && req.method != "CONNECT") {
      co_await writeAndClose(detail::EarlyReply(400, "missing required Host header"));
      break;
    }
    req.remote_addr = remote_;
    req.impl_ = std::make_shared<Request::Impl>();
    req.impl_->session = shared_from_this();
    req.impl_->body_too_large = oversized;
    if (!oversized) req.impl_->body = std::move(msg.body());

    Response resp;
    const detail::PreparedReply* fixed = nullptr;
    bool panicked = false;
    auto serve = [&] {
      try {
        srv_->serve(route, req, resp, fixed);
      } catch (const std::exception& e) {
        panicked = true;
        PlainLogf("http: panic serving {}: {}", remote_, e.what());
      } catch (...) {
        panicked = true;
        PlainLogf("http: panic serving {}", remote_);
      }
    };
    bool on_io = false;
    try {
      on_io = srv_->servedInline(route, req);
    } catch (...) {
      // A failing check leaves the request to a worker.
    }
    if (on_io) {
      serve();
    } else {
      in_handler_ = true;
      bool refused = false;
      co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
          [&](auto handler) {
            auto ex = asio::get_associated_executor(handler);
            auto done = std::make_shared<decltype(handler)>(std::move(handler));
            detail::WorkerPool::Task task = [&serve, done, ex]() mutable {
              serve();
              asio::post(ex, std::move(*done));
            };
            if (!srv_->pool->Submit(task)) {
              refused = true;
              asio::post(ex, std::move(*done));
            }
          },
          asio::use_awaitable);
      in_handler_ = false;
      if (refused) {
        resp = Response();
        fixed = nullptr;
        PlainError(resp, StatusText(503), 503);
      }
    }
    req.impl_->session.reset();
    if (upgraded_ || closed_ || panicked) break;

    if (oversized) resp.headers.Set("Connection", "close");
    std::optional<detail::PreparedReply> own;
    if (!fixed) {
      own.emplace(detail::PrepareReply(std::move(resp)));
      fixed = &*own;
    }
    bool close_after = false;
    head_.clear();
    detail::WriteHead(version_, req, *fixed, !srv_->shutting_down.load(), close_after, head_);
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head_), asio::const_buffer()};
    if (detail::SendsBody(req, *fixed)) bufs[1] = asio::buffer(fixed->body);
    setDeadline(opts.idle_timeout);
    if (co_await write(bufs)) break;
    if (close_after) {
      co_await lingerClose();
      break;
    }
  }
  if (!upgraded_) closeNow();
}

bool HttpServer::Impl::servedInline(const Route* route, const Request& req) const {
  // Unrouted paths get the 404 at once, unless a guard may answer them itself.
  if (!route) return !guard;
  const RouteOptions& o = route->opts;
  return o.never_blocks && (!o.never_blocks_when || o.never_blocks_when(req));
}

void HttpServer::Impl::serve(const Route* route, const Request& req, Response& resp,
                             const detail::PreparedReply*& fixed) const {
  if (guard && !guard(req, resp)) return;
  if (!route) {
    PlainError(resp, "404 page not found", 404);
    return;
  }
  if (!route->fixed) {
    route->handler(req, resp);
    return;
  }
  FixedReply& f = *route->fixed;
  // A throwing handler leaves the reply to be built by a later request.
  std::call_once(f.once, [&] {
    Response built;
    route->handler(req, built);
    f.reply = detail::PrepareReply(std::move(built));
  });
  fixed = &f.reply;
}

asio::awaitable<void> HttpServer::Impl::acceptLoop() {
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    // Each connection goes to the next I/O thread in turn.
    auto [ec, socket] = co_await acceptor->async_accept(rt->Io(), kTok);
    if (ec) {
      if (harmless(ec) || !acceptor->is_open()) break;
      // Out of descriptors and the like: retry after a pause, as Go's server does.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      fail(ec, "accept tcp " + addr, backoff);
      asio::steady_timer t(co_await asio::this_coro::executor, backoff);
      co_await t.async_wait(kTok);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    bool full;
    {
      std::lock_guard lk(mu);
      if (closed || shutting_down.load()) continue;  // dropping the socket closes it
      full = tracked.size() >= max_connections;
    }
    if (full) {
      // Refused at once, so the backlog keeps moving; a fresh socket takes a
      // short reply without waiting.
      error_code ig;
      socket.non_blocking(true, ig);
      socket.write_some(asio::buffer(kOverCapacity), ig);
      socket.shutdown(tcp::socket::shutdown_both, ig);
      socket.close(ig);
      continue;
    }
    auto s = std::make_shared<Session>(this, rt, std::move(socket));
    {
      std::lock_guard lk(mu);
      tracked.emplace(s.get(), s);
      ++running_sessions;
    }
    s->Start();
  }
  std::lock_guard lk(mu);
  accept_running = false;
  cv.notify_all();
}

void HttpServer::Impl::closeAcceptor() {
  if (!acceptor) return;
  auto p = std::make_shared<std::promise<void>>();
  auto done = p->get_future();
  asio::post(acceptor->get_executor(), [this, p] {
    error_code ec;
    acceptor->close(ec);
    p->set_value();
  });
  // Like Go's, the listener is closed when Close or Shutdown returns (an I/O
  // thread cannot wait for it).
  if (!rt->OnIoThread()) done.wait();
}

std::vector<std::shared_ptr<Session>> HttpServer::Impl::trackedSessions() {
  std::vector<std::shared_ptr<Session>> out;
  std::lock_guard lk(mu);
  for (auto& [p, w] : tracked) {
    if (auto s = w.lock()) out.push_back(std::move(s));
  }
  return out;
}

Result<std::string> Request::Body(size_t limit) const {
  static const std::string kEmpty;
  const std::string& body = impl_ ? impl_->body : kEmpty;
  if (body.size() > limit || (impl_ && impl_->body_too_large)) {
    return Fail(NewError("http: request body too large"));
  }
  return body;
}

std::string Request::Query(std::string_view name) const {
  std::string_view rest = raw_query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Go's ParseQuery skips pairs holding a semicolon or a bad escape.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string key, value;
    if (!Unescape(pair.substr(0, eq), true, key)) continue;
    if (key != name) continue;
    if (eq != std::string_view::npos && !Unescape(pair.substr(eq + 1), true, value)) continue;
    return value;
  }
  return {};
}

namespace {

constexpr std::string_view kBadHandshake =
    "websocket: the client is not using the websocket protocol: ";

}  // namespace

Result<std::shared_ptr<WebSocketConn>> Request::UpgradeWebSocket(const UpgradeOptions& opts,
                                                                 Response& resp) const {
  auto refuse = [&](int status, std::string reason) -> Result<std::shared_ptr<WebSocketConn>> {
    resp.headers.Set("Sec-Websocket-Version", "13");
    PlainError(resp, StatusText(status), status);
    return Fail(NewError(std::move(reason)));
  };
  if (!HasToken(headers, "Connection", "upgrade")) {
    return refuse(400,
                  std::string(kBadHandshake) + "'upgrade' token not found in 'Connection' header");
  }
  if (!HasToken(headers, "Upgrade", "websocket")) {
    return refuse(400,
                  std::string(kBadHandshake) + "'websocket' token not found in 'Upgrade' header");
  }
  if (method != "GET") {
    return refuse(405, std::string(kBadHandshake) + "request method is not GET");
  }
  if (!HasToken(headers, "Sec-Websocket-Version", "13")) {
    return refuse(400,
                  "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  bool origin_ok = opts.check_origin ? opts.check_origin(*this) : SameOrigin(*this);
  if (!origin_ok) {
    return refuse(403, "websocket: request origin not allowed by Upgrader.CheckOrigin");
  }
  if (!detail::ValidChallengeKey(headers.Get("Sec-Websocket-Key"))) {
    return refuse(400,
                  "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be "
                  "Base64 encoded value of 16-byte in length");
  }
  std::string subprotocol;
  for (const auto& offered : opts.subprotocols) {
    if (HasToken(headers, "Sec-Websocket-Protocol", offered)) {
      subprotocol = offered;
      break;
    }
  }
  if (!impl_ || !impl_->session) {
    return Fail(NewError("websocket: the connection is no longer available"));
  }
  auto session = impl_->session;
  if (session->Rt()->OnIoThread()) {
    return Fail(NewError("websocket: upgrade called on an I/O thread"));
  }
  auto taken = session->TakeSocket();
  if (!taken) return Fail(taken.error());
  auto conn = detail::AcceptWebSocket(session->Rt(), std::move(taken->socket),
                                      std::move(taken->req), opts, subprotocol);
  if (!conn) return conn;
  HttpServer::Impl* srv = session->Server();
  std::lock_guard lk(srv->mu);
  std::erase_if(srv->websockets, [](const auto& w) { return w.expired(); });
  srv->websockets.push_back(*conn);
  return conn;
}

HttpServer::HttpServer(ServerOptions opts) : impl_(std::make_shared<Impl>()) {
  opts.io_threads = ioThreadsFor(opts.io_threads);
  impl_->opts = opts;
  impl_->max_connections = effectiveCap(opts.max_connections);
  impl_->pool = std::make_unique<detail::WorkerPool>(opts.max_workers);
}

HttpServer::~HttpServer() {
  Close();
  std::vector<std::shared_ptr<WebSocketConn>> conns;
  {
    std::lock_guard lk(impl_->mu);
    for (auto& w : impl_->websockets) {
      if (auto c = w.lock()) conns.push_back(std::move(c));
    }
    impl_->websockets.clear();
  }
  for (auto& c : conns) (void)c->Close();
  conns.clear();
  {
    std::unique_lock lk(impl_->mu);
    impl_->cv.wait(lk, [&] { return impl_->running_sessions == 0 && !impl_->accept_running; });
  }
  if (impl_->pool) impl_->pool->Stop();
  if (impl_->acceptor) {
    // Closes posted to the acceptor's thread may still be queued: drop it there.
    auto p = std::make_shared<std::promise<void>>();
    auto f = p->get_future();
    asio::post(impl_->acceptor->get_executor(), [impl = impl_.get(), p] {
      impl->acceptor.reset();
      p->set_value();
    });
    f.wait();
  }
  impl_->rt.reset();
}

void HttpServer::Handle(std::string path, Handler h, RouteOptions opts) {
  auto fixed = opts.fixed_reply ? std::make_unique<FixedReply>() : nullptr;
  impl_->routes[std::move(path)] = Route{std::move(h), std::move(opts), std::move(fixed)};
}

void HttpServer::SetGuard(Guard g) { impl_->guard = std::move(g); }

Error HttpServer::Listen(std::string_view host_port) {
  std::lock_guard lk(impl_->mu);
  if (impl_->listening || impl_->closed) return NewError("http: Server closed");
  std::string hp(host_port);
  size_t colon = hp.rfind(':');
  if (colon == std::string::npos) {
    return NewError("listen tcp: address " + hp + ": missing port in address");
  }
  std::string host = hp.substr(0, colon);
  std::string port = hp.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto rt = detail::Runtime::Make(impl_->opts.io_threads);
  tcp::endpoint ep;
  {
    error_code ec;
    tcp::resolver resolver(rt->Io());
    auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, port,
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
      if (ec == asio::error::service_not_found) {
        return NewError("listen tcp: lookup tcp/" + port + ": unknown port");
      }
      return NewError("listen tcp: lookup " + host + ": no such host");
    }
    ep = results.begin()->endpoint();
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) {
        ep = r.endpoint();
        break;
      }
    }
  }
  std::string ep_text = detail::EndpointText(ep);
  tcp::acceptor acc(rt->Io());
  error_code ec;
  acc.open(ep.protocol(), ec);
  if (ec) return Wrap("listen tcp " + ep_text + ": socket: ", FromErrno(ec.value()));
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) return Wrap("listen tcp " + ep_text + ": bind: ", FromErrno(ec.value()));
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Wrap("listen tcp " + ep_text + ": listen: ", FromErrno(ec.value()));
  impl_->addr = detail::EndpointText(acc.local_endpoint(ec));
  impl_->acceptor.emplace(std::move(acc));
  impl_->rt = std::move(rt);
  impl_->listening = true;
  impl_->accept_running = true;
  asio::co_spawn(impl_->acceptor->get_executor(), impl_->acceptLoop(), asio::detached);
  return {};
}

std::string HttpServer::Addr() const {
  std::lock_guard lk(impl_->mu);
  return impl_->listening ? impl_->addr : std::string();
}

Error HttpServer::Shutdown(const Context& ctx) {
  {
    std::lock_guard lk(impl_->mu);
    if (!impl_->listening) return {};
    impl_->shutting_down = true;
  }
  impl_->closeAcceptor();
  for (auto& s : impl_->trackedSessions()) s->CloseIfIdle();

  auto hook = ctx.OnDone([impl = impl_.get()] {
    std::lock_guard lk(impl->mu);
    impl->cv.notify_all();
  });
  bool drained;
  {
    std::unique_lock lk(impl_->mu);
    impl_->cv.wait(lk, [&] { return impl_->tracked.empty() || ctx.Done(); });
    drained = impl_->tracked.empty();
  }
  hook.reset();
  if (drained) return {};
  for (auto& s : impl_->trackedSessions()) s->Close();
  return ctx.Err();
}

void HttpServer::Close() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->closed = true;
    impl_->shutting_down = true;
    if (!impl_->listening) return;
  }
  impl_->closeAcceptor();
  for (auto& s : impl_->trackedSessions()) s->Close();
}

}  // namespace tamo::net
