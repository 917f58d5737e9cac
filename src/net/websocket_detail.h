#pragma once

// Internal to the net module: the I/O runtime shared by the HTTP server and the
// WebSocket connections it hands out, and the server-side accept step.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "net/websocket.h"

namespace tamo::net::detail {

// A few io_contexts, each run by one thread of its own, so that a connection's
// completions never wake another thread and every context is a strand by
// itself. Everything that owns a socket on it holds a reference, so the threads
// outlive every socket. The last reference may be dropped anywhere, also on one
// of its own threads.
class Runtime {
 public:
  static std::shared_ptr<Runtime> Make(size_t threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The contexts in turn: each call gives the next one, which spreads the
  // connections made or accepted over the threads.
  boost::asio::io_context& Io();
  // True on one of this runtime's threads, where nothing may block.
  bool OnIoThread() const;

 private:
  Runtime() = default;

  struct Context {
    boost::asio::io_context io{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
        io.get_executor()};
  };
  std::vector<std::unique_ptr<Context>> contexts_;
  std::atomic<size_t> next_{0};
  std::vector<std::thread> threads_;
};

// The runtime dialled connections use; created on demand, gone with the last one.
std::shared_ptr<Runtime> ClientRuntime();

// "127.0.0.1:80", "[::1]:80".
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);

// The HTTP proxy a ws:// dial of host:port goes through, chosen from the
// environment as Go's ProxyFromEnvironment does: HTTP_PROXY (or http_proxy),
// unless NO_PROXY (or no_proxy) names the host, and never for "localhost" or a
// loopback address. nullopt: connect directly.
struct DialProxy {
  std::string host, port;
  std::string authorization;  // "Basic ..." when the proxy URL has a user and password
};
Result<std::optional<DialProxy>> ProxyFromEnvironment(std::string_view host, std::string_view port);

// Completes the opening handshake on `socket` (whose executor is a strand of
// `rt`) for the already-checked request `req`, answering 101 with `subprotocol`
// when it is not empty. Blocks; must not run on an I/O thread.
Result<std::shared_ptr<WebSocketConn>> AcceptWebSocket(
    std::shared_ptr<Runtime> rt, boost::asio::ip::tcp::socket socket,
    boost::beast::http::request<boost::beast::http::empty_body> req, const UpgradeOptions& opts,
    std::string subprotocol);

}  // namespace tamo::net::detail
