#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "base/context.h"
#include "net/http_server.h"
#include "net/websocket.h"

namespace tamo::ide {

// Relays WebSocket messages between browser clients and an MCP server: every
// message from the server goes to every browser client unchanged, and every
// browser message whose "type" is "claude_message" goes to the server
// unchanged. It keeps one connection to the server and redials when it fails.
//
// No connection costs a thread: each browser client is read by a coroutine on
// its connection's strand, and the bridge's own tasks (dialling, relaying the
// server's messages, fan-out) are coroutines on one thread of the bridge's.
class ClaudeBridge : public std::enable_shared_from_this<ClaudeBridge> {
 public:
  // Use NewClaudeBridge. Nothing runs until Start.
  explicit ClaudeBridge(std::string mcp_url);
  ~ClaudeBridge();
  ClaudeBridge(const ClaudeBridge&) = delete;
  ClaudeBridge& operator=(const ClaudeBridge&) = delete;

  // Starts the server connection task and the fan-out task; each call starts a
  // further pair. They run until Stop.
  void Start();
  // Ends the tasks and closes every connection; waits for the tasks. Final.
  void Stop();

  // HTTP handler accepting one browser client (it blocks for the handshake, so
  // it runs on a worker). It returns once the client has been greeted and
  // added; the client is then served until it disconnects.
  // Only browser pages served from this machine may connect: the request must be
  // addressed to a loopback host, and its Origin must be that same host or a
  // local development origin.
  void HandleWebSocket(const net::Request& request, net::Response& response);

 private:
  // A first-come lock for coroutines on the bridge's thread.
  class TaskLock {
   public:
    boost::asio::awaitable<void> Lock();
    void Unlock();

   private:
    bool held_ = false;
    std::deque<std::shared_ptr<boost::asio::steady_timer>> waiting_;
  };

  using Channel =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

  void ensureThread();  // with tasksMu_ held
  boost::asio::awaitable<void> connectToMCP(Context ctx);
  boost::asio::awaitable<void> broadcastLoop();
  boost::asio::awaitable<void> sendToMCP(std::string bytes);
  boost::asio::awaitable<void> serveBrowser(std::shared_ptr<net::WebSocketConn> conn);
  boost::asio::awaitable<void> pause(const Context& ctx, std::chrono::seconds d);

  // The bridge's thread and what only it touches.
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::shared_ptr<net::WebSocketConn> mcpConn_;  // under reconnect_
  TaskLock reconnect_;  // held while dialling and while writing to the server
  TaskLock fanout_;     // one fan-out pass at a time: one writer per browser
  const std::string mcpURL_;
  Channel broadcast_;

  std::unordered_set<std::shared_ptr<net::WebSocketConn>> clients_;
  std::shared_mutex clientsMu_;
  // Every browser connection being served, greeted or not, for Stop.
  std::unordered_set<std::shared_ptr<net::WebSocketConn>> browsers_;
  std::mutex browsersMu_;
  std::condition_variable browsersCv_;

  std::mutex tasksMu_;
  Context ctx_ = Context::Background();
  Context::CancelFunc cancel_;
  bool stopped_ = false;
};

std::shared_ptr<ClaudeBridge> NewClaudeBridge(std::string mcp_url);

}  // namespace tamo::ide
