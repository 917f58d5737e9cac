// A WebSocket connection: the blocking calls, their coroutine forms, deadlines
// and the pong handler, all carried out on the connection's strand.

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <future>

#include "base/strings.h"
#include "net/websocket_stream.h"

// GCC 12 pairs Asio's coroutine-frame allocator wrongly with its own delete
// and warns; the frames are allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using detail::kTok;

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

int CloseCodeOf(const Error& err) {
  const auto* ce = err.As<CloseError>();
  return ce ? ce->Code() : 0;
}

namespace detail {

std::string NetErrorText(const error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return ErrnoText(ec.value());
  }
  if (ec == asio::error::eof) return "EOF";
  return ec.message();
}

bool FrameTap::TakeMessageKind() {
  if (count_ == 0) return true;
  bool text = kinds_[first_];
  first_ = static_cast<uint16_t>((first_ + 1) % kKinds);
  --count_;
  return text;
}

void FrameTap::scan(uint8_t* p, size_t n) {
  static constexpr char kHeadEnd[] = "\r\n\r\n";
  while (n > 0) {
    switch (state_) {
      case State::kHttpHead: {
        const char c = static_cast<char>(*p++);
        --n;
        matched_ = c == kHeadEnd[matched_] ? matched_ + 1 : (c == '\r' ? 1 : 0);
        if (matched_ == 4) state_ = State::kHeader;
        break;
      }
      case State::kPayload: {
        const size_t k = static_cast<size_t>(std::min<uint64_t>(remaining_, n));
        p += k;
        n -= k;
        remaining_ -= k;
        if (remaining_ == 0) state_ = State::kHeader;
        break;
      }
      case State::kHeader: {
        if (have_ == 0) {
          // Opcode 1 (text) and 2 (binary) begin a data message; continuation
          // and control frames do not.
          const uint8_t opcode = *p & 0x0F;
          if (opcode == 1 || opcode == 2) {
            if (count_ < kKinds) {
              kinds_[(first_ + count_) % kKinds] = opcode == 1;
              ++count_;
            }
            if (opcode == 1) *p = static_cast<uint8_t>((*p & 0xF0) | 2);
          }
        }
        header_[have_++] = *p++;
        --n;
        if (have_ < 2) break;
        const uint8_t len7 = header_[1] & 0x7F;
        const size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
        const size_t need = 2 + ext + ((header_[1] & 0x80) ? 4 : 0);
        if (have_ < need) break;
        uint64_t len = len7;
        if (ext > 0) {
          len = 0;
          for (size_t i = 0; i < ext; ++i) len = len << 8 | header_[2 + i];
        }
        have_ = 0;
        if (len > 0) {
          remaining_ = len;
          state_ = State::kPayload;
        }
        break;
      }
    }
  }
}

}  // namespace detail

WebSocketConn::Impl::Impl(std::shared_ptr<detail::Runtime> runtime, tcp::socket socket,
                          bool client_side, size_t read_buffer, size_t write_buffer)
    : rt(std::move(runtime)),
      ws(std::move(socket), client_side),
      read_timer(ws.get_executor()),
      write_timer(ws.get_executor()),
      read_chunk(std::max<size_t>(read_buffer, 512)) {
  ws.auto_fragment(false);
  ws.read_message_max(0);
  ws.write_buffer_bytes(std::max<size_t>(write_buffer, 8));
  ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) {
      onPong(std::string_view(payload.data(), payload.size()));
    }
  });
}

void WebSocketConn::Impl::setAddrs() {
  error_code ec;
  auto& s = beast::get_lowest_layer(ws);
  auto l = s.local_endpoint(ec);
  if (!ec) local = detail::EndpointText(l);
  auto r = s.remote_endpoint(ec);
  if (!ec) remote = detail::EndpointText(r);
}

template <class T>
T WebSocketConn::Impl::runBlocking(std::function<asio::awaitable<T>()> op) {
  auto p = std::make_shared<std::promise<T>>();
  auto fut = p->get_future();
  asio::co_spawn(
      ws.get_executor(), [self = shared_from_this(), op = std::move(op)]() { return op(); },
      [p](std::exception_ptr e, T v) {
        if (e) {
          Error err = NewError("websocket: internal error");
          if constexpr (std::is_same_v<T, Error>) {
            p->set_value(err);
          } else {
            p->set_value(Fail(err));
          }
        } else {
          p->set_value(std::move(v));
        }
      });
  return fut.get();
}

Error WebSocketConn::Impl::opError(std::string_view op, std::string_view what) const {
  return NewError(std::string(op) + " tcp " + local + "->" + remote + ": " + std::string(what));
}

Error WebSocketConn::Impl::blockingOnIoThread() {
  if (rt->OnIoThread()) return NewError("websocket: blocking call on an I/O thread");
  return {};
}

void WebSocketConn::Impl::closeSocket() {
  error_code ec;
  beast::get_lowest_layer(ws).close(ec);
  read_timer.cancel();
  write_timer.cancel();
}

// No pong can arrive once reads have failed or the connection is closed;
// dropping the handler also breaks a cycle through a handler that holds the
// connection.
void WebSocketConn::Impl::clearPongHandler() {
  std::function<void(std::string_view)> old;
  std::lock_guard lk(pong_mu);
  old.swap(pong_handler);
}

void WebSocketConn::Impl::onPong(std::string_view payload) {
  std::function<void(std::string_view)> fn;
  {
    std::lock_guard lk(pong_mu);
    fn = pong_handler;
  }
  if (fn) fn(payload);
}

// Deadlines: a timer per direction; only the latest arming counts.
void WebSocketConn::Impl::arm(bool is_read, Clock::time_point tp) {
  auto& timer = is_read ? read_timer : write_timer;
  uint64_t gen = is_read ? ++read_gen : ++write_gen;
  timer.cancel();
  if (tp == Clock::time_point{}) return;
  timer.expires_at(tp);
  timer.async_wait([w = weak_from_this(), gen, is_read](error_code ec) {
    if (ec) return;
    auto s = w.lock();
    if (s) s->onDeadline(is_read, gen);
  });
}

void WebSocketConn::Impl::onDeadline(bool is_read, uint64_t gen) {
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

bool WebSocketConn::Impl::passed(bool expired, Clock::time_point deadline) const {
  return expired || (deadline != Clock::time_point{} && deadline <= Clock::now());
}

Error WebSocketConn::Impl::readError(const error_code& ec) {
  if (read_timed_out) return opError("read", "i/o timeout");
  if (closed) return opError("read", "use of closed network connection");
  // A close frame from the peer, or (after our own close handshake) the
  // stream already shut by it: both end with the peer's close reason.
  if (ec == websocket::error::closed || (close_done && ec == asio::error::operation_aborted)) {
    auto reason = ws.reason();
    int code = reason.code == websocket::close_code::none ? 1005 : static_cast<int>(reason.code);
    return Error(std::make_shared<CloseError>(code, std::string(reason.reason.c_str())));
  }
  if (ec == websocket::error::message_too_big) return NewError("websocket: read limit exceeded");
  if (ec == asio::error::eof || ec == asio::error::operation_aborted ||
      ec == asio::error::bad_descriptor) {
    return Error(std::make_shared<CloseError>(1006, "unexpected EOF"));
  }
  if (ec.category() == boost::system::system_category()) {
    return opError("read", detail::NetErrorText(ec));
  }
  return NewError("websocket: " + ec.message());
}

Error WebSocketConn::Impl::writeError(const error_code& ec) {
  if (write_timed_out) return opError("write", "i/o timeout");
  if (closed) return opError("write", "use of closed network connection");
  // Beast refuses writes once a close frame has gone out (ours or the
  // answer to the peer's).
  if (ec == websocket::error::closed || ec == asio::error::operation_aborted) {
    return NewError("websocket: close sent");
  }
  if (ec.category() == boost::system::system_category()) {
    return opError("write", detail::NetErrorText(ec));
  }
  return NewError("websocket: " + ec.message());
}

asio::awaitable<Result<WsMessage>> WebSocketConn::Impl::read() {
  auto self = shared_from_this();
  if (!read_err) {
    if (closed) {
      read_err = opError("read", "use of closed network connection");
    } else if (passed(read_expired, read_deadline)) {
      read_err = opError("read", "i/o timeout");
    }
  }
  if (read_err) co_return Fail(read_err);
  read_pending = true;
  beast::flat_buffer buf;
  // The first byte goes into a byte of our own, so that a connection waiting
  // for its next message holds no buffer of its own.
  char first = 0;
  auto [ec, n] = co_await ws.async_read_some(asio::mutable_buffer(&first, 1), kTok);
  if (!ec && n > 0) {
    buf.commit(asio::buffer_copy(buf.prepare(std::max<size_t>(read_chunk, 1)),
                                 asio::const_buffer(&first, 1)));
  }
  while (!ec && !ws.is_message_done()) {
    std::tie(ec, n) = co_await ws.async_read_some(buf, read_chunk, kTok);
  }
  if (ec) {
    read_pending = false;
    read_err = readError(ec);
    clearPongHandler();
    co_return Fail(read_err);
  }
  read_pending = false;
  WsMessage m;
  m.type = ws.next_layer().TakeMessageKind() ? MessageType::kText : MessageType::kBinary;
  m.data = beast::buffers_to_string(buf.data());
  co_return m;
}

asio::awaitable<Error> WebSocketConn::Impl::write(
    std::function<asio::awaitable<error_code>(Stream&)> start) {
  auto self = shared_from_this();
  if (!write_err) {
    if (closed) {
      write_err = opError("write", "use of closed network connection");
    } else if (passed(write_expired, write_deadline)) {
      write_err = opError("write", "i/o timeout");
    }
  }
  if (write_err) co_return write_err;
  write_pending = true;
  error_code ec = co_await start(ws);
  write_pending = false;
  if (ec) write_err = writeError(ec);
  co_return ec ? write_err : Error();
}

namespace {

asio::awaitable<error_code> writeFrame(WebSocketConn::Impl::Stream& ws, bool text,
                                       std::span<const std::string_view> pieces) {
  ws.text(text);
  std::vector<asio::const_buffer> bufs;
  bufs.reserve(pieces.size());
  for (std::string_view p : pieces) bufs.emplace_back(p.data(), p.size());
  auto [ec, n] = co_await ws.async_write(bufs, kTok);
  co_return ec;
}

asio::awaitable<error_code> writePing(WebSocketConn::Impl::Stream& ws) {
  auto [ec] = co_await ws.async_ping(websocket::ping_data{}, kTok);
  co_return ec;
}

}  // namespace

WebSocketConn::WebSocketConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocketConn::~WebSocketConn() { (void)Close(); }

asio::any_io_executor WebSocketConn::GetExecutor() const { return impl_->ws.get_executor(); }

Result<WsMessage> WebSocketConn::ReadMessage() {
  std::lock_guard lk(impl_->read_mu);
  if (Error e = impl_->blockingOnIoThread()) return Fail(e);
  return impl_->runBlocking<Result<WsMessage>>([s = impl_.get()] { return s->read(); });
}

asio::awaitable<Result<WsMessage>> WebSocketConn::AsyncReadMessage() { return impl_->read(); }

Error WebSocketConn::WriteMessage(MessageType type, std::string_view data) {
  std::lock_guard lk(impl_->write_mu);
  if (Error e = impl_->blockingOnIoThread()) return e;
  return impl_->runBlocking<Error>([this, type, data] { return AsyncWriteMessage(type, data); });
}

Error WebSocketConn::WriteText(std::span<const std::string_view> pieces) {
  std::lock_guard lk(impl_->write_mu);
  if (Error e = impl_->blockingOnIoThread()) return e;
  return impl_->runBlocking<Error>([this, pieces] { return AsyncWriteText(pieces); });
}

Error WebSocketConn::WritePing() {
  std::lock_guard lk(impl_->write_mu);
  if (Error e = impl_->blockingOnIoThread()) return e;
  return impl_->runBlocking<Error>([this] { return AsyncWritePing(); });
}

Error WebSocketConn::WriteClose() {
  std::lock_guard lk(impl_->write_mu);
  if (Error e = impl_->blockingOnIoThread()) return e;
  return impl_->runBlocking<Error>([this] { return AsyncWriteClose(); });
}

asio::awaitable<Error> WebSocketConn::AsyncWriteMessage(MessageType type, std::string_view data) {
  const std::string_view pieces[] = {data};
  co_return co_await impl_->write(
      [&](Impl::Stream& ws) { return writeFrame(ws, type == MessageType::kText, pieces); });
}

asio::awaitable<Error> WebSocketConn::AsyncWriteText(std::span<const std::string_view> pieces) {
  co_return co_await impl_->write(
      [pieces](Impl::Stream& ws) { return writeFrame(ws, true, pieces); });
}

asio::awaitable<Error> WebSocketConn::AsyncWritePing() {
  co_return co_await impl_->write(writePing);
}

asio::awaitable<Error> WebSocketConn::AsyncWriteClose() {
  Impl* s = impl_.get();
  co_return co_await impl_->write([s](Impl::Stream& ws) -> asio::awaitable<error_code> {
    auto [ec] = co_await ws.async_close(websocket::close_reason{}, kTok);
    if (!ec) s->close_done = true;
    co_return ec;
  });
}

void WebSocketConn::SetReadLimit(size_t bytes) {
  asio::dispatch(impl_->ws.get_executor(), [s = impl_, bytes] { s->ws.read_message_max(bytes); });
}

void WebSocketConn::SetReadDeadline(Clock::time_point deadline) {
  asio::dispatch(impl_->ws.get_executor(), [s = impl_, deadline] {
    s->read_deadline = deadline;
    s->read_expired = false;
    s->arm(true, deadline);
  });
}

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

Error WebSocketConn::Close() {
  if (impl_->close_called.exchange(true)) {
    return NewError("close tcp " + impl_->local + "->" + impl_->remote +
                    ": use of closed network connection");
  }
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

}  // namespace tamo::net
