/*
 * Gives callers blocking WebSocket connections on top of Boost.Beast's asynchronous stream. Reads
 * and writes post a closure to the stream's executor and wait on a promise, while I/O threads run
 * the operation and its completion. Dialing parses the URL, picks a proxy from the environment,
 * then runs one coroutine for lookup, connect, optional tunnel and handshake, raced against a
 * timer and the context; accepting answers a request that was already read. Close, and a deadline
 * that hits a running operation, work by shutting the socket, and flags on the connection decide
 * which error the aborted operation reports.
 */
#include "net/websocket.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <future>
#include <mutex>

#include "base/quote.h"
#include "base/strings.h"
#include "net/websocket_detail.h"

// GCC 12 pairs Asio's coroutine-frame allocator wrongly with its own delete
// and warns; the frames are allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Makes co_await yield the error code in a tuple instead of throwing, so the coroutines below can
// test for a stop before they look at the error.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
// How long a close handshake (ours or the peer's) may take before the
// connection is simply dropped.
constexpr auto kCloseTimeout = std::chrono::seconds(2);

// Beast applies the handshake timeout to opening and closing handshakes alike. The idle timeout is
// off, so a quiet connection is not dropped; reads and writes are bounded by the timers in Impl
// instead.
websocket::stream_base::timeout handshakeTimeout(websocket::stream_base::duration d) {
  websocket::stream_base::timeout t{};
  t.handshake_timeout = d;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  return t;
}

// An error's text the way Go's net package words it.
std::string netErrorText(const error_code& ec) {
  // Codes in these two categories are errno values on POSIX, so the number alone is enough to look
  // up the text.
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return ErrnoText(ec.value());
  }
  // Asio keeps eof in a category of its own, so the errno branch above does not catch it.
  if (ec == asio::error::eof) return "EOF";
  return ec.message();
}

std::string str(boost::core::string_view v) { return std::string(v.data(), v.size()); }

}  // namespace

// Builds the text from the code, a label for known codes and the peer's reason if there is one.
// Code 1001 with reason "bye" gives "websocket: close 1001 (going away): bye"; code 4000 without a
// reason gives "websocket: close 4000".
std::string CloseError::Text() const {
  std::string s = "websocket: close " + std::to_string(code_);
  switch (code_) {
    case 1000:
      s += " (normal)";
      break;
    case 1001:
      s += " (going away)";
      break;
    case 1002:
      s += " (protocol error)";
      break;
    case 1003:
      s += " (unsupported data)";
      break;
    case 1005:
      s += " (no status)";
      break;
    case 1006:
      s += " (abnormal closure)";
      break;
    case 1007:
      s += " (invalid payload data)";
      break;
    case 1008:
      s += " (policy violation)";
      break;
    case 1009:
      s += " (message too big)";
      break;
    case 1010:
      s += " (mandatory extension missing)";
      break;
    case 1011:
      s += " (internal server error)";
      break;
    case 1015:
      s += " (TLS handshake error)";
      break;
    default:
      break;
  }
  if (!reason_.empty()) s += ": " + reason_;
  return s;
}

// Returns 0 for an error that is not a CloseError, which cannot be confused with a real code
// because those start at 1000.
int CloseCodeOf(const Error& err) {
  const auto* ce = err.As<CloseError>();
  return ce ? ce->Code() : 0;
}

namespace detail {

// Starts at least one thread, even when asked for zero. The threads capture the raw pointer on
// purpose: a shared_ptr in each would keep the count above zero, and the deleter that stops them
// would not run.
std::shared_ptr<Runtime> Runtime::Make(size_t threads) {
  auto* rt = new Runtime();
  for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) {
    rt->threads_.emplace_back([rt] {
      for (;;) {
        // run() may be entered again after a handler has thrown, without a restart. A normal
        // return means the context was stopped or ran out of work, and that ends the thread.
        try {
          rt->io_.run();
          return;
        } catch (...) {
          // A throwing completion handler must not take the I/O thread down.
        }
      }
    });
  }
  // The last reference can be dropped inside a completion handler, since handlers hold the
  // connection and the connection holds the runtime. The deleter therefore has to cope with
  // running on one of its own threads.
  return std::shared_ptr<Runtime>(rt, [](Runtime* r) {
    // A thread cannot join itself: hand the teardown to another one.
    if (r->OnIoThread()) {
      std::thread([r] { delete r; }).detach();
    } else {
      delete r;
    }
  });
}

// Stopping makes run() return even while operations are outstanding, and the joins must finish
// before the members go away because the threads are still executing inside io_.
Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

// Client connections that overlap in time share one runtime. The static holds a weak reference, so
// the threads end with the last user and the next dial starts a new set; the mutex keeps two
// simultaneous first dials from each creating one.
std::shared_ptr<Runtime> ClientRuntime() {
  static std::mutex mu;
  static std::weak_ptr<Runtime> current;
  std::lock_guard lk(mu);
  if (auto rt = current.lock()) return rt;
  auto rt = Runtime::Make(2);
  current = rt;
  return rt;
}

// Formats an endpoint as host:port. IPv6 gets brackets, as in "[::1]:80", to keep its colons apart
// from the port; an IPv4 address mapped into IPv6 is printed in plain dotted form.
std::string EndpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  std::string port = std::to_string(ep.port());
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) {
      return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string() + ":" + port;
    }
    return "[" + a.to_string() + "]:" + port;
  }
  return a.to_string() + ":" + port;
}

}  // namespace detail

// The connection's state. Everything but the mutex-guarded members and the
// immutable addresses is touched only on the stream's strand.
struct WebSocketConn::Impl : std::enable_shared_from_this<WebSocketConn::Impl> {
  using Clock = WebSocketConn::Clock;

  // Takes over a connected socket when accepting, or an unopened one when dialing. Both timers use
  // the stream's executor, so their handlers are serialized with the stream's own completions.
  Impl(std::shared_ptr<detail::Runtime> runtime, tcp::socket socket, size_t read_buffer,
       size_t write_buffer)
      : rt(std::move(runtime)),
        ws(std::move(socket)),
        read_timer(ws.get_executor()),
        write_timer(ws.get_executor()),
        read_chunk(std::max<size_t>(read_buffer, 512)) {
    // With automatic fragmenting off, a message leaves as a single frame. A read maximum of 0
    // means no limit until SetReadLimit sets one, and Beast rejects a write buffer below 8 bytes,
    // hence the clamp.
    ws.auto_fragment(false);
    ws.read_message_max(0);
    ws.write_buffer_bytes(std::max<size_t>(write_buffer, 8));
    // Beast invokes this while a read is in progress, so pongs are noticed only when someone is
    // reading. Capturing plain this is enough because the callback lives inside ws, and a
    // shared_ptr here would make the object own itself.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong)
        onPong(std::string_view(payload.data(), payload.size()));
    });
  }

  // Records the addresses while the socket is connected, because they cannot be queried after it
  // closes and later error texts need them. A failed query leaves the string as it was.
  void setAddrs() {
    error_code ec;
    auto& s = beast::get_lowest_layer(ws);
    auto l = s.local_endpoint(ec);
    if (!ec) local = detail::EndpointText(l);
    auto r = s.remote_endpoint(ec);
    if (!ec) remote = detail::EndpointText(r);
  }

  // Runs `f(*this, promise)` on the strand and blocks for the promised value.
  template <class T, class F>
  T call(F&& f) {
    // The promise is shared so that f can pass it on to a completion that runs much later. Every
    // path through f has to fulfil it, or the caller stays blocked in get(); the captured self
    // keeps the object alive until f has run.
    auto p = std::make_shared<std::promise<T>>();
    auto fut = p->get_future();
    asio::post(ws.get_executor(), [self = shared_from_this(), p, f = std::forward<F>(f)]() mutable {
      f(*self, std::move(p));
    });
    return fut.get();
  }

  Error opError(std::string_view op, std::string_view what) const {
    return NewError(std::string(op) + " tcp " + local + "->" + remote + ": " + std::string(what));
  }

  // Waiting on an I/O thread could block the very thread that has to run the completion, so
  // callers get an error instead of a possible deadlock.
  Error blockingOnIoThread() {
    if (rt->OnIoThread()) return NewError("websocket: blocking call on an I/O thread");
    return {};
  }

  // Drops the TCP connection without sending a close frame. Pending operations then complete with
  // an abort error, which readError and writeError translate using the flags. Must run on the
  // stream's executor.
  void closeSocket() {
    error_code ec;
    beast::get_lowest_layer(ws).close(ec);
    read_timer.cancel();
    write_timer.cancel();
  }

  // No pong can arrive once reads have failed or the connection is closed;
  // dropping the handler also breaks a cycle through a handler that holds the
  // connection.
  void clearPongHandler() {
    // Declared before the lock so that it is destroyed after the unlock. Destroying the handler
    // may release the last reference to the connection, whose destructor calls Close and comes
    // back here for the same mutex.
    std::function<void(std::string_view)> old;
    std::lock_guard lk(pong_mu);
    old.swap(pong_handler);
  }

  void onPong(std::string_view payload) {
    // The handler is copied and then called without the lock, so it may itself install a new
    // handler. It runs on an I/O thread, where ReadMessage and the write methods return an error
    // instead of blocking.
    std::function<void(std::string_view)> fn;
    {
      std::lock_guard lk(pong_mu);
      fn = pong_handler;
    }
    if (fn) fn(payload);
  }

  // Deadlines: a timer per direction; only the latest arming counts.
  void arm(bool is_read, Clock::time_point tp) {
    auto& timer = is_read ? read_timer : write_timer;
    // Cancelling cannot recall a completion that is already queued. Such a completion carries an
    // older number and onDeadline ignores it. The number is raised before the zero check, so
    // clearing a deadline also disowns the previous one.
    uint64_t gen = is_read ? ++read_gen : ++write_gen;
    timer.cancel();
    if (tp == Clock::time_point{}) return;
    timer.expires_at(tp);
    // A weak reference keeps a distant deadline from holding an abandoned connection in memory.
    timer.async_wait([w = weak_from_this(), gen, is_read](error_code ec) {
      if (ec) return;
      auto s = w.lock();
      if (s) s->onDeadline(is_read, gen);
    });
  }

  // With an operation running, the socket is closed and the timeout flag makes the resulting abort
  // read as "i/o timeout". With none running, the expiry is merely noted and the next operation
  // fails before it starts. Closing the socket ends both directions, whichever deadline fired.
  void onDeadline(bool is_read, uint64_t gen) {
    if (is_read) {
      if (gen != read_gen) return;
      read_expired = true;
      if (read_pending) {
        read_timed_out = true;
        closeSocket();
      }
    } else {
      if (gen != write_gen) return;
      write_expired = true;
      if (write_pending) {
        write_timed_out = true;
        closeSocket();
      }
    }
  }

  // Compares the clock as well as the flag, because a deadline may have passed while its timer
  // handler is still waiting in the queue. The zero time point means no deadline.
  bool passed(bool expired, Clock::time_point deadline) const {
    return expired || (deadline != Clock::time_point{} && deadline <= Clock::now());
  }

  // The order of the tests matters. A timeout and a local Close both surface as an aborted
  // operation, so their flags are tested before the error code; otherwise they would be reported
  // as a lost connection.
  Error readError(const error_code& ec) {
    if (read_timed_out) return opError("read", "i/o timeout");
    if (closed) return opError("read", "use of closed network connection");
    // A close frame from the peer, or (after our own close handshake) the
    // stream already shut by it: both end with the peer's close reason.
    if (ec == websocket::error::closed || (close_done && ec == asio::error::operation_aborted)) {
      auto reason = ws.reason();
      // A close frame may carry no code at all; that case is reported as 1005, the value reserved
      // for "no status".
      int code = reason.code == websocket::close_code::none ? 1005 : static_cast<int>(reason.code);
      return Error(std::make_shared<CloseError>(code, std::string(reason.reason.c_str())));
    }
    if (ec == websocket::error::message_too_big) return NewError("websocket: read limit exceeded");
    // The stream ended without a close handshake, which is reported as 1006. A write timeout also
    // lands here for a pending read, since it shuts the shared socket.
    if (ec == asio::error::eof || ec == asio::error::operation_aborted ||
        ec == asio::error::bad_descriptor) {
      return Error(std::make_shared<CloseError>(1006, "unexpected EOF"));
    }
    if (ec.category() == boost::system::system_category()) return opError("read", netErrorText(ec));
    return NewError("websocket: " + ec.message());
  }

  // As in readError, the flags come first because the abort code alone does not tell why the
  // socket went away.
  Error writeError(const error_code& ec) {
    if (write_timed_out) return opError("write", "i/o timeout");
    if (closed) return opError("write", "use of closed network connection");
    // Beast refuses writes once a close frame has gone out (ours or the
    // answer to the peer's).
    if (ec == websocket::error::closed || ec == asio::error::operation_aborted) {
      return NewError("websocket: close sent");
    }
    if (ec.category() == boost::system::system_category()) {
      return opError("write", netErrorText(ec));
    }
    return NewError("websocket: " + ec.message());
  }

  void startRead(std::shared_ptr<std::promise<Result<WsMessage>>> p) {
    // The first read error is kept and returned by every later read. A deadline that a read has
    // run into is therefore final, even if a new one is set afterwards.
    if (!read_err) {
      if (closed) {
        read_err = opError("read", "use of closed network connection");
      } else if (passed(read_expired, read_deadline)) {
        read_err = opError("read", "i/o timeout");
      }
    }
    if (read_err) {
      p->set_value(Fail(read_err));
      return;
    }
    // From here until the completion clears it, an expiring read deadline closes the socket
    // instead of just being noted.
    read_pending = true;
    readSome(std::make_shared<beast::flat_buffer>(), std::move(p));
  }

  // Reads piece by piece into one buffer and issues itself again until the message is complete.
  // Each completion holds the connection, the buffer and the promise, so all three outlive the
  // wait.
  void readSome(std::shared_ptr<beast::flat_buffer> buf,
                std::shared_ptr<std::promise<Result<WsMessage>>> p) {
    ws.async_read_some(*buf, read_chunk,
                       [self = shared_from_this(), buf, p](error_code ec, size_t) mutable {
                         if (!ec && !self->ws.is_message_done()) {
                           self->readSome(std::move(buf), std::move(p));
                           return;
                         }
                         // Cleared before the result is delivered, so a deadline that fires
                         // afterwards does not shut a connection that has no read in progress.
                         self->read_pending = false;
                         if (ec) {
                           self->read_err = self->readError(ec);
                           self->clearPongHandler();
                           p->set_value(Fail(self->read_err));
                           return;
                         }
                         WsMessage m;
                         m.type = self->ws.got_text() ? MessageType::kText : MessageType::kBinary;
                         m.data = beast::buffers_to_string(buf->data());
                         p->set_value(std::move(m));
                       });
  }

  // Runs one write-side operation: `start(*this, done)` begins it and `done`
  // receives its completion.
  template <class Start>
  Error write(Start start) {
    // Held for the whole operation, because Beast permits one outstanding write at a time; other
    // writers queue here. The caller also stays blocked until completion, so start may capture
    // views and references to the caller's data.
    std::lock_guard lk(write_mu);
    if (Error e = blockingOnIoThread()) return e;
    return call<Error>(
        [start = std::move(start)](Impl& s, std::shared_ptr<std::promise<Error>> p) mutable {
          // Write errors stick in the same way as read errors, but separately: a failed write does
          // not by itself set read_err.
          if (!s.write_err) {
            if (s.closed) {
              s.write_err = s.opError("write", "use of closed network connection");
            } else if (s.passed(s.write_expired, s.write_deadline)) {
              s.write_err = s.opError("write", "i/o timeout");
            }
          }
          if (s.write_err) {
            p->set_value(s.write_err);
            return;
          }
          s.write_pending = true;
          // The trailing pack absorbs the byte count that async_write passes and async_ping does
          // not, so one completion serves both.
          start(s, [self = s.shared_from_this(), p](error_code ec, auto&&...) {
            self->write_pending = false;
            if (ec) self->write_err = self->writeError(ec);
            p->set_value(ec ? self->write_err : Error());
          });
        });
  }

  // Declared first and so destroyed last: the stream and the timers must be gone before the I/O
  // context they belong to can be released.
  std::shared_ptr<detail::Runtime> rt;
  websocket::stream<tcp::socket> ws;
  asio::steady_timer read_timer;
  asio::steady_timer write_timer;
  size_t read_chunk;
  // Filled in before the connection is handed to its user and only read afterwards, which is why
  // the accessors take no lock.
  std::string local, remote, subprotocol;

  // Strand state.
  Clock::time_point read_deadline{}, write_deadline{};
  uint64_t read_gen = 0, write_gen = 0;
  bool read_pending = false, write_pending = false;
  // An expired flag is reset by setting a new deadline. The timed_out flags below are not reset,
  // since by then the socket has been closed.
  bool read_expired = false, write_expired = false;
  bool read_timed_out = false, write_timed_out = false;
  bool closed = false;
  bool close_done = false;  // our close handshake completed
  Error read_err, write_err;

  std::mutex read_mu, write_mu;  // one reader, one writer at a time
  std::mutex pong_mu;
  std::function<void(std::string_view)> pong_handler;
  // Set by the thread that calls Close, whereas closed above changes later, on the stream's
  // executor.
  std::atomic<bool> close_called{false};
};

WebSocketConn::WebSocketConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Close may already have been called, so its error is ignored. The closure it posts holds its own
// reference to the state, which therefore outlives this object.
WebSocketConn::~WebSocketConn() { (void)Close(); }

// A second reader waits on the mutex until the first has its message. The call returns a whole
// message, or the error that ended reading.
Result<WsMessage> WebSocketConn::ReadMessage() {
  std::lock_guard lk(impl_->read_mu);
  if (Error e = impl_->blockingOnIoThread()) return Fail(e);
  return impl_->call<Result<WsMessage>>(
      [](Impl& s, std::shared_ptr<std::promise<Result<WsMessage>>> p) {
        s.startRead(std::move(p));
      });
}

Error WebSocketConn::WriteMessage(MessageType type, std::string_view data) {
  return impl_->write([type, data](Impl& s, auto done) {
    // The text flag is stream state that applies to the next message, so it is set in the same
    // closure that starts the write.
    s.ws.text(type == MessageType::kText);
    s.ws.async_write(asio::const_buffer(data.data(), data.size()), std::move(done));
  });
}

// Sends all the pieces as one text message without joining them first. The buffer list can stay on
// this stack and be captured by reference because write() returns only after completion.
Error WebSocketConn::WriteText(std::span<const std::string_view> pieces) {
  std::vector<asio::const_buffer> bufs;
  bufs.reserve(pieces.size());
  for (std::string_view p : pieces) bufs.emplace_back(p.data(), p.size());
  return impl_->write([&bufs](Impl& s, auto done) {
    s.ws.text(true);
    s.ws.async_write(bufs, std::move(done));
  });
}

// The answer reaches the pong handler only while a read is running, so a caller who relies on
// pongs must keep a reader active.
Error WebSocketConn::WritePing() {
  return impl_->write(
      [](Impl& s, auto done) { s.ws.async_ping(websocket::ping_data{}, std::move(done)); });
}

// Runs the closing handshake: the close frame goes out and the call waits for the peer's, bounded
// by kCloseTimeout. It does not replace Close, which marks the connection closed and releases the
// socket.
Error WebSocketConn::WriteClose() {
  return impl_->write([](Impl& s, auto done) {
    s.ws.async_close(websocket::close_reason{},
                     [&s, done = std::move(done)](error_code ec) mutable {
                       // Tells readError that an aborted read was ended by this handshake, so the
                       // reader gets the peer's close reason rather than 1006. The plain reference
                       // to s holds because done owns a shared pointer to it.
                       if (!ec) s.close_done = true;
                       done(ec);
                     });
  });
}

void WebSocketConn::SetReadLimit(size_t bytes) {
  // dispatch runs the change at once when already on the stream's executor and queues it
  // otherwise. Neither case waits, so this may be called from a pong handler.
  asio::dispatch(impl_->ws.get_executor(), [s = impl_, bytes] { s->ws.read_message_max(bytes); });
}

// Applies to a read already in progress as well as to later ones, and a zero time point removes
// the deadline. It clears the expired flag but not read_err, so it cannot revive a connection
// whose read has failed.
void WebSocketConn::SetReadDeadline(Clock::time_point deadline) {
  asio::dispatch(impl_->ws.get_executor(), [s = impl_, deadline] {
    s->read_deadline = deadline;
    s->read_expired = false;
    s->arm(true, deadline);
  });
}

// Does not take write_mu, so another thread can move or clear the deadline of a write that is
// currently blocked.
void WebSocketConn::SetWriteDeadline(Clock::time_point deadline) {
  asio::dispatch(impl_->ws.get_executor(), [s = impl_, deadline] {
    s->write_deadline = deadline;
    s->write_expired = false;
    s->arm(false, deadline);
  });
}

void WebSocketConn::SetPongHandler(std::function<void(std::string_view)> fn) {
  std::lock_guard lk(impl_->pong_mu);
  impl_->pong_handler = std::move(fn);
}

// Drops the connection without a close frame and without waiting, so it also works on an I/O
// thread. The first call wins; later ones get the "closed" error.
Error WebSocketConn::Close() {
  if (impl_->close_called.exchange(true)) {
    return NewError("close tcp " + impl_->local + "->" + impl_->remote +
                    ": use of closed network connection");
  }
  // The flag is set and the socket closed within one handler, so the completions of the aborted
  // operations find closed already true.
  asio::post(impl_->ws.get_executor(), [s = impl_] {
    s->closed = true;
    s->closeSocket();
  });
  impl_->clearPongHandler();
  return {};
}

std::string WebSocketConn::RemoteAddr() const { return impl_->remote; }
std::string WebSocketConn::LocalAddr() const { return impl_->local; }
std::string WebSocketConn::Subprotocol() const { return impl_->subprotocol; }

namespace detail {

// Finishes an upgrade whose request has been read by the caller, and returns once the response is
// written or has failed. It waits inside call(), so the calling thread must not be one that the
// socket's executor depends on.
Result<std::shared_ptr<WebSocketConn>> AcceptWebSocket(std::shared_ptr<Runtime> rt,
                                                       tcp::socket socket,
                                                       http::request<http::empty_body> req,
                                                       const UpgradeOptions& opts,
                                                       std::string subprotocol) {
  auto impl = std::make_shared<WebSocketConn::Impl>(std::move(rt), std::move(socket),
                                                    opts.read_buffer_size, opts.write_buffer_size);
  impl->setAddrs();
  impl->subprotocol = subprotocol;
  // Moved to the heap and captured by the completion, because the request has to stay valid until
  // the asynchronous accept is done.
  auto reqp = std::make_shared<http::request<http::empty_body>>(std::move(req));
  Error err = impl->call<Error>(
      [reqp, subprotocol](WebSocketConn::Impl& s, std::shared_ptr<std::promise<Error>> p) {
        if (!subprotocol.empty()) {
          s.ws.set_option(
              websocket::stream_base::decorator([subprotocol](websocket::response_type& res) {
                res.set(http::field::sec_websocket_protocol, subprotocol);
              }));
        }
        // Has to be set before the accept starts, since it bounds that step too, and it stays in
        // force for the closing handshake.
        s.ws.set_option(handshakeTimeout(kCloseTimeout));
        s.ws.async_accept(*reqp, [self = s.shared_from_this(), reqp, p](error_code ec) {
          p->set_value(ec ? NewError("websocket: " + ec.message()) : Error());
        });
      });
  if (err) return Fail(err);
  return std::make_shared<WebSocketConn>(std::move(impl));
}

}  // namespace detail

namespace {
// Declared ahead because the proxy lookup below uses them before their definitions.
std::string base64(std::string_view in);
std::string envAny(const char* a, const char* b);
bool noProxyMatches(std::string_view no_proxy, const std::string& host, std::string_view port);
}  // namespace

namespace detail {

// Picks the proxy for a target: an empty optional means connect directly, and an error means the
// setting is unusable. The name is not resolved here, so apart from "localhost" a host is
// recognised as loopback only when written as an IP address.
Result<std::optional<DialProxy>> ProxyFromEnvironment(std::string_view host_in,
                                                      std::string_view port) {
  std::string host = ToLower(host_in);
  // A CGI program must not trust HTTP_PROXY: the client can set it (httpoxy).
  if (const char* cgi = std::getenv("REQUEST_METHOD"); cgi && *cgi) return std::nullopt;
  std::string proxy = envAny("HTTP_PROXY", "http_proxy");
  if (proxy.empty() || host == "localhost") return std::nullopt;
  error_code ec;
  if (auto ip = asio::ip::make_address(host, ec); !ec && ip.is_loopback()) return std::nullopt;
  if (noProxyMatches(envAny("NO_PROXY", "no_proxy"), host, port)) return std::nullopt;

  // A bare "host:port" is taken as an http:// URL, as Go does.
  auto u = boost::urls::parse_uri(proxy);
  if (!u || u->scheme().empty() || u->host_address().empty()) {
    proxy = "http://" + proxy;
    u = boost::urls::parse_uri(proxy);
  }
  if (!u) return Fail(NewError("invalid proxy address " + Quote(proxy)));
  std::string scheme = ToLower(str(u->scheme()));
  if (scheme != "http") return Fail(NewError("proxy: unknown scheme: " + scheme));
  DialProxy out;
  out.host = u->host_address();
  out.port = u->has_port() ? str(u->port()) : "80";
  // A user name without a password sends no credentials. The accessors return percent-decoded
  // text, which is what Basic authentication encodes.
  if (u->has_password()) out.authorization = "Basic " + base64(u->user() + ":" + u->password());
  return out;
}

}  // namespace detail

namespace {

// Headers the handshake itself sets; gorilla refuses them from the caller.
bool reservedDialHeader(std::string_view name) {
  static constexpr std::string_view kReserved[] = {"Upgrade", "Connection", "Sec-Websocket-Key",
                                                   "Sec-Websocket-Version",
                                                   "Sec-Websocket-Extensions"};
  for (auto r : kReserved) {
    // The lengths are compared first because std::equal takes no end for the second range and
    // would read past a shorter name.
    if (name.size() == r.size() &&
        std::equal(name.begin(), name.end(), r.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return true;
    }
  }
  return false;
}

// Turns every three bytes into four characters of six bits each. The test i + 2 < size, rather
// than a subtraction, avoids wrapping around on inputs shorter than two bytes.
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16 | static_cast<uint8_t>(in[i + 1]) << 8 |
                 static_cast<uint8_t>(in[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  // One or two bytes remain. For "Ma", v is 0x4D6100, which splits into 19, 22 and 4, giving "TWE"
  // and one '='; a single byte gives two characters and two '='.
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string envAny(const char* a, const char* b) {
  for (const char* name : {a, b}) {
    const char* v = std::getenv(name);
    // A variable that is set but empty counts as unset, so the second name still gets its turn.
    if (v && *v) return v;
  }
  return {};
}

// Go's NO_PROXY matching (httpproxy): "*", IP addresses and CIDR blocks, and
// domains that also match their subdomains, each with an optional port.
bool noProxyMatches(std::string_view no_proxy, const std::string& host, std::string_view port) {
  error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  bool is_ip = !ec;
  for (const auto& raw : Split(no_proxy, ",")) {
    std::string p = ToLower(TrimSpace(raw));
    if (p.empty()) continue;
    if (p == "*") return true;
    if (auto slash = p.find('/'); slash != std::string::npos) {
      auto net = asio::ip::make_address(p.substr(0, slash), ec);
      long long bits = 0;
      // A malformed block, or a target that is a name rather than an address, skips this entry and
      // the search goes on with the next.
      if (ec || !ParseInt64(p.substr(slash + 1), bits) || !is_ip) continue;
      if (net.is_v4() && ip.is_v4() && bits >= 0 && bits <= 32) {
        // Zero bits needs its own case because shifting a 32-bit value by 32 is undefined. With 8
        // bits the shift is 24 and the mask 0xFF000000.
        uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
        if ((net.to_v4().to_uint() & mask) == (ip.to_v4().to_uint() & mask)) return true;
      } else if (net.is_v6() && ip.is_v6() && bits >= 0 && bits <= 128) {
        auto a = net.to_v6().to_bytes(), b = ip.to_v6().to_bytes();
        bool same = true;
        for (int i = 0; i < 16 && same; ++i) {
          // Gives how many leading bits of byte i belong to the prefix. For 20 bits, bytes 0 and 1
          // keep 8, byte 2 keeps 4 with mask 0xF0, and the rest keep 0 and so match anything.
          int keep = std::clamp(static_cast<int>(bits) - i * 8, 0, 8);
          uint8_t mask = keep == 0 ? 0 : static_cast<uint8_t>(0xFF << (8 - keep));
          same = (a[i] & mask) == (b[i] & mask);
        }
        if (same) return true;
      }
      continue;
    }
    std::string phost = p, pport;
    // A port can follow a bracketed address or a host with exactly one colon. Two or more colons
    // without brackets mean a bare IPv6 address, which is left whole.
    if (p.starts_with("[")) {
      auto close = p.find(']');
      if (close == std::string::npos) continue;
      phost = p.substr(1, close - 1);
      if (close + 1 < p.size() && p[close + 1] == ':') pport = p.substr(close + 2);
    } else if (std::count(p.begin(), p.end(), ':') == 1) {
      phost = p.substr(0, p.find(':'));
      pport = p.substr(p.find(':') + 1);
    }
    if (phost.empty()) continue;
    auto pip = asio::ip::make_address(phost, ec);
    if (!ec) {
      // Comparing parsed addresses instead of text lets different spellings of one IPv6 address
      // match.
      if (is_ip && pip == ip && (pport.empty() || pport == port)) return true;
      continue;
    }
    // "*.foo.test" and ".foo.test" match subdomains only, while "foo.test" matches itself as well.
    // Comparing with the leading dot keeps "barfoo.test" from matching "foo.test".
    if (phost.starts_with("*.")) phost = phost.substr(1);
    bool match_host = phost[0] != '.';
    if (match_host) phost = "." + phost;
    std::string h = ToLower(host);
    if ((EndsWith(h, phost) || (match_host && h == phost.substr(1))) &&
        (pport.empty() || pport == port)) {
      return true;
    }
  }
  return false;
}

// Shared by the dial coroutine, the timer and the cancellation hook. Once the coroutine is
// started, it is touched only on the stream's executor, so it needs no lock.
struct DialState {
  std::optional<tcp::resolver> resolver;
  enum class Stop { kNone, kTimeout, kCanceled } stop = Stop::kNone;
  bool finished = false;  // a late stop must not cut a connection already handed out
};

// Tests which family of errors ec belongs to, whatever its value; the second argument just names
// the family.
bool sameCategory(const error_code& ec, auto e) {
  return &ec.category() == &make_error_code(e).category();
}

std::string joinHostPort(const std::string& host, const std::string& port) {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

// Asks the proxy on `sock` for a tunnel to `addr`, as gorilla's proxy dialer does.
asio::awaitable<Error> proxyConnect(tcp::socket& sock, const std::string& addr,
                                    const std::string& authorization) {
  // The request lives in the coroutine frame and so outlasts the write. The reference parameters
  // rely on the awaiting caller keeping its strings alive.
  std::string req = "CONNECT " + addr + " HTTP/1.1\r\nHost: " + addr + "\r\n";
  if (!authorization.empty()) req += "Proxy-Authorization: " + authorization + "\r\n";
  req += "\r\n";
  auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(req), kTok);
  if (wec) co_return NewError(netErrorText(wec));
  // The proxy says nothing more until we speak, so no byte after its head is lost.
  beast::flat_buffer buf(16 << 10);
  http::response_parser<http::empty_body> parser;
  // Tells the parser to expect no body, whatever the header fields say, because after a successful
  // CONNECT the bytes that follow belong to the tunnel.
  parser.skip(true);
  auto [rec, rn] = co_await http::async_read_header(sock, buf, parser, kTok);
  if (rec)
    co_return NewError(rec == http::error::end_of_stream ? "unexpected EOF" : netErrorText(rec));
  // Anything but 200 is a refusal. The error is the proxy's reason phrase, or the bare number such
  // as "407" when the phrase is empty.
  if (parser.get().result_int() != 200) {
    std::string reason(parser.get().reason());
    co_return NewError(reason.empty() ? std::to_string(parser.get().result_int()) : reason);
  }
  co_return Error();
}

asio::awaitable<Error> dialCoro(std::shared_ptr<WebSocketConn::Impl> s,
                                std::shared_ptr<DialState> st, Context ctx, std::string host,
                                std::string port, std::string host_header, std::string target,
                                std::optional<detail::DialProxy> proxy) {
  auto& sock = beast::get_lowest_layer(s->ws);
  // Computed before host and port are replaced by the proxy's: the tunnel request needs the real
  // target, while addr below names the machine actually dialed.
  const std::string target_addr = joinHostPort(host, port);
  if (proxy) {
    host = proxy->host;
    port = proxy->port;
  }
  std::string addr = joinHostPort(host, port);
  // Turns the recorded stop reason into the error to return. It is consulted after each network
  // step and before that step's own error, which after a stop would just show an aborted
  // operation.
  auto stopped = [&]() -> Error {
    if (st->stop == DialState::Stop::kTimeout)
      return NewError("dial tcp " + addr + ": i/o timeout");
    Error e = ctx.Err();
    return e ? e : ErrCanceled();
  };
  // Kept in the shared state, not in a local, so that a stop can cancel a lookup in progress.
  st->resolver.emplace(co_await asio::this_coro::executor);
  auto [rec, results] = co_await st->resolver->async_resolve(host, port, kTok);
  if (st->stop != DialState::Stop::kNone) co_return stopped();
  if (rec) co_return NewError("dial tcp: lookup " + host + ": no such host");

  Error first;
  bool connected = false;
  for (const auto& r : results) {
    error_code ignored;
    // A failed attempt leaves the socket open for its address family. Closing it lets
    // async_connect open it again for the next endpoint, which may be IPv4 after IPv6.
    sock.close(ignored);
    auto [cec] = co_await sock.async_connect(r.endpoint(), kTok);
    if (st->stop != DialState::Stop::kNone) co_return stopped();
    if (!cec) {
      connected = true;
      break;
    }
    // When every address fails, the error of the first one is reported.
    if (!first) {
      first = Wrap("dial tcp " + detail::EndpointText(r.endpoint()) + ": connect: ",
                   FromErrno(cec.value()));
    }
  }
  if (!connected) co_return first ? first : NewError("dial tcp " + addr + ": no address");
  error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  if (proxy) {
    Error e = co_await proxyConnect(sock, target_addr, proxy->authorization);
    if (st->stop != DialState::Stop::kNone) co_return stopped();
    if (e) co_return e;
  }
  // Must follow the connect and precede the handshake, whose errors quote these addresses. Through
  // a proxy, the remote address is the proxy's.
  s->setAddrs();

  websocket::response_type res;
  auto [hec] = co_await s->ws.async_handshake(res, host_header, target, kTok);
  if (st->stop != DialState::Stop::kNone) co_return stopped();
  if (hec) {
    // Any error of Beast's WebSocket category means that a response arrived but did not complete
    // the upgrade.
    if (sameCategory(hec, websocket::error::closed)) co_return NewError("websocket: bad handshake");
    if (hec == http::error::end_of_stream || hec == http::error::partial_message ||
        hec == asio::error::eof) {
      co_return NewError("unexpected EOF");
    }
    if (sameCategory(hec, http::error::end_of_stream))
      co_return NewError("malformed HTTP response");
    co_return s->opError("read", netErrorText(hec));
  }
  s->subprotocol = std::string(res[http::field::sec_websocket_protocol]);
  // The dial timer covered the handshake; from here on the closing handshake needs its own limit.
  s->ws.set_option(handshakeTimeout(kCloseTimeout));
  co_return Error();
}

asio::awaitable<Error> dialAndFinish(std::shared_ptr<WebSocketConn::Impl> s,
                                     std::shared_ptr<DialState> st, Context ctx, std::string host,
                                     std::string port, std::string host_header, std::string target,
                                     std::optional<detail::DialProxy> proxy) {
  Error e = co_await dialCoro(s, st, std::move(ctx), std::move(host), std::move(port),
                              std::move(host_header), std::move(target), std::move(proxy));
  // Every co_return of dialCoro comes through here, so a timer or cancellation arriving later
  // finds the flag set and leaves the socket alone.
  st->finished = true;
  co_return e;
}

}  // namespace

// Checks the URL, headers, context and proxy before any network work, then blocks until the dial
// coroutine has finished. On success the returned object owns the connection; on failure the
// socket is closed.
Result<std::shared_ptr<WebSocketConn>> DialWebSocket(const Context& ctx, std::string_view url,
                                                     const Headers& headers,
                                                     const DialOptions& opts) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Fail(NewError("malformed ws or wss URL"));
  std::string scheme = ToLower(str(parsed->scheme()));
  if (scheme == "wss") return Fail(NewError("websocket: wss is not supported"));
  if (scheme != "ws" || !parsed->has_authority() || parsed->host_address().empty()) {
    return Fail(NewError("malformed ws or wss URL"));
  }
  std::string host = parsed->host_address();
  std::string port = parsed->has_port() ? str(parsed->port()) : "80";
  // Taken from the URL as written, so an explicit port and IPv6 brackets survive in the Host
  // header, while host above is the bare form used for the lookup.
  std::string host_header = str(parsed->encoded_host_and_port());
  std::string target = str(parsed->encoded_target());
  // A request target must start with a slash: an empty one becomes "/" and "?x=1" becomes "/?x=1".
  if (target.empty() || target[0] != '/') target = "/" + target;

  for (const auto& [k, v] : headers.All()) {
    if (reservedDialHeader(k))
      return Fail(NewError("websocket: duplicate header not allowed: " + k));
  }
  if (Error e = ctx.Err()) return Fail(e);
  auto proxy = detail::ProxyFromEnvironment(host, port);
  if (!proxy) return Fail(proxy.error());

  auto rt = detail::ClientRuntime();
  if (rt->OnIoThread()) return Fail(NewError("websocket: blocking call on an I/O thread"));
  // The strand makes the connection's handlers run one at a time, although the runtime has two
  // threads that could run them in parallel.
  auto impl = std::make_shared<WebSocketConn::Impl>(rt, tcp::socket(asio::make_strand(rt->Io())),
                                                    opts.read_buffer_size, opts.write_buffer_size);
  {
    std::string hh = host_header;
    Headers extra;
    for (const auto& [k, v] : headers.All()) {
      // A caller's "Host" entry replaces the value passed to the handshake instead of being added
      // as a second header.
      if (k == "Host") {
        hh = v;
      } else {
        extra.Add(k, v);
      }
    }
    host_header = hh;
    impl->ws.set_option(websocket::stream_base::decorator([extra](websocket::request_type& req) {
      // Removes any User-Agent already on the request, so that the only one sent is the caller's.
      // insert, unlike set, keeps repeated headers.
      req.erase(http::field::user_agent);
      for (const auto& [k, v] : extra.All()) req.insert(k, v);
    }));
    // Beast's own limit is switched off because the timer below bounds the whole dial, handshake
    // included.
    impl->ws.set_option(handshakeTimeout(websocket::stream_base::none()));
  }

  auto st = std::make_shared<DialState>();
  auto deadline = std::chrono::steady_clock::now() + opts.handshake_timeout;
  // The earlier of the two limits wins, so a context deadline can shorten the handshake timeout
  // but not extend it.
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  auto timer = std::make_shared<asio::steady_timer>(impl->ws.get_executor(), deadline);
  // May be called from any thread; the work moves to the strand, where the first reason wins.
  // Cancelling the resolver and closing the socket wake whichever step is waiting. If the
  // coroutine has not started yet there is no resolver, and the recorded reason is found after the
  // lookup.
  auto stop = [impl, st](DialState::Stop why) {
    asio::dispatch(impl->ws.get_executor(), [impl, st, why] {
      if (st->stop != DialState::Stop::kNone || st->finished) return;
      st->stop = why;
      if (st->resolver) st->resolver->cancel();
      error_code ec;
      beast::get_lowest_layer(impl->ws).close(ec);
    });
  };
  timer->async_wait([stop](error_code ec) {
    if (!ec) stop(DialState::Stop::kTimeout);
  });
  auto hook = ctx.OnDone([stop] { stop(DialState::Stop::kCanceled); });

  auto p = std::make_shared<std::promise<Error>>();
  auto fut = p->get_future();
  asio::co_spawn(impl->ws.get_executor(),
                 dialAndFinish(impl, st, ctx, host, port, host_header, target, *proxy),
                 [p](std::exception_ptr e, Error err) {
                   // An exception inside the coroutine becomes an ordinary error; without this the
                   // waiting thread would not be released.
                   p->set_value(e ? NewError("websocket: dial failed") : std::move(err));
                 });
  Error err = fut.get();
  hook.reset();
  // The timer's handler refers to the connection, so cancelling lets go of it early instead of at
  // the deadline. It is posted because a timer must not be used from two threads at once.
  asio::post(impl->ws.get_executor(), [timer] { timer->cancel(); });
  if (err) {
    asio::post(impl->ws.get_executor(), [impl] { impl->closeSocket(); });
    return Fail(err);
  }
  return std::make_shared<WebSocketConn>(std::move(impl));
}

}  // namespace tamo::net
