#pragma once

// Internal to the net module: the stream a WebSocketConn runs on and the
// connection's state, shared by the accept and dial steps.

#include <bitset>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "net/websocket.h"
#include "net/websocket_detail.h"

namespace tamo::net::detail {

// The socket under a WebSocket stream. It reads the frame headers as they
// arrive and hands text frames up marked as binary, remembering which data
// messages were text, so that the stream does not check their payload for
// UTF-8: a message that is not valid UTF-8 is the application's to judge (as
// with gorilla/websocket), not a reason to close the connection with 1007.
// Bytes of an HTTP head read before the first frame (a client's handshake
// answer) are passed through untouched.
class FrameTap {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using next_layer_type = boost::asio::ip::tcp::socket;

  // `after_http_head`: frames start after the first blank line.
  FrameTap(boost::asio::ip::tcp::socket socket, bool after_http_head)
      : socket_(std::move(socket)), state_(after_http_head ? State::kHttpHead : State::kHeader) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  next_layer_type& next_layer() noexcept { return socket_; }
  const next_layer_type& next_layer() const noexcept { return socket_; }

  // Whether the data message whose first frame came earliest among those not
  // yet taken was a text message. Call once per whole message read.
  bool TakeMessageKind();

  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return socket_.async_write_some(buffers, std::forward<Handler>(handler));
  }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(boost::system::error_code, size_t)>(
        [this](auto h, const Buffers& b) {
          socket_.async_read_some(
              b, Scanning<Buffers, std::decay_t<decltype(h)>>{this, b, std::move(h)});
        },
        handler, buffers);
  }

 private:
  // Completion of one socket read: scans what came in, then completes the
  // caller's operation with the caller's executor, allocator and cancellation.
  template <class Buffers, class Handler>
  struct Scanning {
    FrameTap* tap;
    Buffers buffers;
    Handler handler;

    using executor_type = boost::asio::associated_executor_t<Handler, FrameTap::executor_type>;
    executor_type get_executor() const noexcept {
      return boost::asio::get_associated_executor(handler, tap->socket_.get_executor());
    }
    using allocator_type = boost::asio::associated_allocator_t<Handler>;
    allocator_type get_allocator() const noexcept {
      return boost::asio::get_associated_allocator(handler);
    }
    using cancellation_slot_type = boost::asio::associated_cancellation_slot_t<Handler>;
    cancellation_slot_type get_cancellation_slot() const noexcept {
      return boost::asio::get_associated_cancellation_slot(handler);
    }

    void operator()(boost::system::error_code ec, size_t n) {
      for (auto b : boost::beast::buffers_range(boost::beast::buffers_prefix(n, buffers))) {
        tap->scan(static_cast<uint8_t*>(b.data()), b.size());
      }
      std::move(handler)(ec, n);
    }
  };

  void scan(uint8_t* p, size_t n);

  enum class State : uint8_t { kHttpHead, kHeader, kPayload };

  boost::asio::ip::tcp::socket socket_;
  State state_;
  uint8_t matched_ = 0;   // of the "\r\n\r\n" ending an HTTP head
  uint8_t have_ = 0;      // bytes of the current frame header seen
  uint8_t header_[14]{};  // the longest frame header
  uint64_t remaining_ = 0;
  // Kinds of the data messages seen but not yet taken, oldest first. The
  // stream reads at most a frame buffer ahead of the messages handed out, so
  // far fewer than this many can wait.
  static constexpr size_t kKinds = 1024;
  std::bitset<kKinds> kinds_;
  uint16_t first_ = 0, count_ = 0;
};

template <class Handler>
void async_teardown(boost::beast::role_type role, FrameTap& tap, Handler&& handler) {
  boost::beast::websocket::async_teardown(role, tap.next_layer(), std::forward<Handler>(handler));
}
inline void teardown(boost::beast::role_type role, FrameTap& tap, boost::system::error_code& ec) {
  boost::beast::websocket::teardown(role, tap.next_layer(), ec);
}

inline constexpr auto kTok = boost::asio::as_tuple(boost::asio::use_awaitable);

// How long a close handshake (ours or the peer's) may take before the
// connection is simply dropped.
inline constexpr auto kCloseTimeout = std::chrono::seconds(2);

// Stream timeouts with only the handshake bounded (by `d`).
inline boost::beast::websocket::stream_base::timeout HandshakeTimeout(
    boost::beast::websocket::stream_base::duration d) {
  boost::beast::websocket::stream_base::timeout t{};
  t.handshake_timeout = d;
  t.idle_timeout = boost::beast::websocket::stream_base::none();
  t.keep_alive_pings = false;
  return t;
}

// An error's text the way Go's net package words it.
std::string NetErrorText(const boost::system::error_code& ec);

}  // namespace tamo::net::detail

namespace tamo::net {

// The connection's state. Everything but the mutex-guarded members and the
// immutable addresses is touched only on the stream's strand.
struct WebSocketConn::Impl : std::enable_shared_from_this<WebSocketConn::Impl> {
  using Clock = WebSocketConn::Clock;
  using Stream = boost::beast::websocket::stream<detail::FrameTap>;

  Impl(std::shared_ptr<detail::Runtime> runtime, boost::asio::ip::tcp::socket socket,
       bool client_side, size_t read_buffer, size_t write_buffer);

  void setAddrs();
  Error opError(std::string_view op, std::string_view what) const;
  Error blockingOnIoThread();
  void closeSocket();
  void clearPongHandler();
  void onPong(std::string_view payload);
  void arm(bool is_read, Clock::time_point tp);
  void onDeadline(bool is_read, uint64_t gen);
  bool passed(bool expired, Clock::time_point deadline) const;
  Error readError(const boost::system::error_code& ec);
  Error writeError(const boost::system::error_code& ec);

  // The operations themselves, on the strand.
  boost::asio::awaitable<Result<WsMessage>> read();
  // Runs one write-side operation: `start(stream)` returns its awaitable error code.
  boost::asio::awaitable<Error> write(
      std::function<boost::asio::awaitable<boost::system::error_code>(Stream&)> start);

  // Runs `op` on the strand and blocks for its result.
  template <class T>
  T runBlocking(std::function<boost::asio::awaitable<T>()> op);

  std::shared_ptr<detail::Runtime> rt;
  Stream ws;
  boost::asio::steady_timer read_timer;
  boost::asio::steady_timer write_timer;
  size_t read_chunk;
  std::string local, remote, subprotocol;

  // Strand state.
  Clock::time_point read_deadline{}, write_deadline{};
  uint64_t read_gen = 0, write_gen = 0;
  bool read_pending = false, write_pending = false;
  bool read_expired = false, write_expired = false;
  bool read_timed_out = false, write_timed_out = false;
  bool closed = false;
  bool close_done = false;  // our close handshake completed
  Error read_err, write_err;

  std::mutex read_mu, write_mu;  // one blocking reader, one blocking writer at a time
  std::mutex pong_mu;
  std::function<void(std::string_view)> pong_handler;
  std::atomic<bool> close_called{false};
};

}  // namespace tamo::net
