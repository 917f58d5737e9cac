#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "net/headers.h"

namespace tamo::net {

class Request;

// Data message kinds, numbered as on the wire (and as gorilla/websocket does).
enum class MessageType { kText = 1, kBinary = 2 };

struct WsMessage {
  MessageType type = MessageType::kText;
  std::string data;
};

// Server-side settings for Request::UpgradeWebSocket.
struct UpgradeOptions {
  // Decides whether the request's Origin is acceptable. Absent: SameOrigin. A
  // refused origin gets 403 and no upgrade.
  std::function<bool(const Request&)> check_origin;
  // How much one network read may add to a message being received.
  size_t read_buffer_size = 4096;
  // Size of the buffer outgoing frames are assembled in (client side: masked).
  size_t write_buffer_size = 4096;
  // Offered subprotocols, in preference order; the first one the client also
  // asks for is selected. Empty: none is negotiated.
  std::vector<std::string> subprotocols;
};

// The default origin rule: a request without an Origin header, or one whose
// Origin (a URL or a "//host:port" reference) names the request's Host, letters
// compared without regard to case.
bool SameOrigin(const Request& r);

struct DialOptions {
  // Bound on connecting plus the opening handshake.
  std::chrono::milliseconds handshake_timeout{45000};
  size_t read_buffer_size = 4096;
  size_t write_buffer_size = 4096;
};

// One WebSocket connection, server or client side, in the manner of
// gorilla/websocket. All its socket work runs on one strand of the network I/O
// threads. It offers blocking calls and, for coroutines running on that strand
// (GetExecutor), the same operations as awaitables that block no thread; use
// one kind or the other for reads, and one kind or the other for writes. At
// most one read and one write are in progress at a time, and the two may run
// concurrently; the Set* calls, Close and the address getters may be called
// from any thread at any time. Blocking calls must not be made on the I/O
// threads, which is where the pong handler runs.
//
// Incoming pings are answered with pongs while a read is in progress; close
// frames are answered and end the read with a CloseError. Text messages are
// handed over as they came, whether or not they are valid UTF-8.
class WebSocketConn {
 public:
  using Clock = std::chrono::steady_clock;

  ~WebSocketConn();  // closes the network connection
  WebSocketConn(const WebSocketConn&) = delete;
  WebSocketConn& operator=(const WebSocketConn&) = delete;

  // Blocks for the next whole data message. Fails on a close frame (CloseError),
  // the read deadline ("... i/o timeout"), a message over the read limit
  // ("websocket: read limit exceeded", after sending close 1009) or a network
  // error. After a failure every later read fails too.
  Result<WsMessage> ReadMessage();

  // Sends one whole message as a single frame.
  Error WriteMessage(MessageType type, std::string_view data);
  // Sends one text frame whose payload is the pieces one after the other.
  Error WriteText(std::span<const std::string_view> pieces);
  Error WriteText(std::initializer_list<std::string_view> pieces) {
    return WriteText(std::span<const std::string_view>(pieces.begin(), pieces.size()));
  }
  // Control frames with empty payloads. WriteClose sends the close frame and
  // returns once the peer has answered it or the close handshake timed out.
  Error WritePing();
  Error WriteClose();

  // The strand this connection's work runs on.
  boost::asio::any_io_executor GetExecutor() const;
  // The coroutine forms of the calls above, to be awaited on GetExecutor().
  // The data a write refers to must stay alive until it completes.
  boost::asio::awaitable<Result<WsMessage>> AsyncReadMessage();
  boost::asio::awaitable<Error> AsyncWriteMessage(MessageType type, std::string_view data);
  boost::asio::awaitable<Error> AsyncWriteText(std::span<const std::string_view> pieces);
  boost::asio::awaitable<Error> AsyncWritePing();
  boost::asio::awaitable<Error> AsyncWriteClose();

  // Largest accepted incoming message in bytes; 0 means no limit (the default).
  void SetReadLimit(size_t bytes);
  // A read still blocked at `deadline` fails with a timeout and the connection
  // closes; a deadline already passed fails the next read. Clock::time_point{}
  // removes the deadline.
  void SetReadDeadline(Clock::time_point deadline);
  // As SetReadDeadline, for writes.
  void SetWriteDeadline(Clock::time_point deadline);
  // Called with the payload of every pong frame received, on an I/O thread
  // during a read; it may call the Set* functions but nothing that blocks.
  void SetPongHandler(std::function<void(std::string_view)> fn);

  // Closes the network connection at once, without a close frame; blocked
  // reads and writes fail, and the pong handler is dropped (so it may hold the
  // connection). Closing again is harmless and returns an error.
  Error Close();

  std::string RemoteAddr() const;  // "127.0.0.1:54321"
  std::string LocalAddr() const;
  // The negotiated subprotocol, or "".
  std::string Subprotocol() const;

  struct Impl;
  explicit WebSocketConn(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

// The reason a read ended with a close frame from the peer (or a lost
// connection, code 1006). Text as gorilla's: "websocket: close 1000 (normal)".
class CloseError : public ErrorImpl {
 public:
  CloseError(int code, std::string reason) : code_(code), reason_(std::move(reason)) {}
  std::string Text() const override;
  int Code() const { return code_; }
  const std::string& Reason() const { return reason_; }

 private:
  int code_;
  std::string reason_;
};

// The close code of a CloseError in `err`'s chain, or 0.
int CloseCodeOf(const Error& err);

// Dials a "ws://host:port/path" URL and performs the opening handshake with the
// extra request `headers`. Fails with Go's dial texts ("dial tcp
// 127.0.0.1:9876: connect: connection refused"), "websocket: bad handshake" when
// the server answers anything but 101, or ctx's error. "wss" is not supported.
// An HTTP proxy from the environment is used as Go chooses it (HTTP_PROXY unless
// NO_PROXY names the host; never for localhost or loopback addresses).
Result<std::shared_ptr<WebSocketConn>> DialWebSocket(const Context& ctx, std::string_view url,
                                                     const Headers& headers = {},
                                                     const DialOptions& opts = {});
// The same as a coroutine, to be awaited on any executor; it blocks no thread.
boost::asio::awaitable<Result<std::shared_ptr<WebSocketConn>>> AsyncDialWebSocket(
    Context ctx, std::string url, Headers headers = {}, DialOptions opts = {});

}  // namespace tamo::net
