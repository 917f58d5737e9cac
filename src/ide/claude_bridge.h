#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/bounded_queue.h"
#include "base/context.h"
#include "net/http_server.h"
#include "net/websocket.h"

namespace tamo::ide {

// Relays WebSocket messages between browser clients and an MCP server: every
// message from the server goes to every browser client unchanged, and every
// browser message whose "type" is "claude_message" goes to the server
// unchanged. It keeps one connection to the server and redials when it fails.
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

  // HTTP handler serving one browser client for the life of its connection.
  // Only browser pages served from this machine may connect: the request must be
  // addressed to a loopback host, and its Origin must be that same host or a
  // local development origin.
  void HandleWebSocket(const net::Request& request, net::Response& response);

 private:
  void connectToMCP(Context ctx);
  void broadcastLoop();
  void sendToMCP(std::string_view bytes);

  std::shared_ptr<net::WebSocketConn> mcpConn_;  // guarded by reconnectMu_
  const std::string mcpURL_;
  std::unordered_set<std::shared_ptr<net::WebSocketConn>> clients_;
  std::shared_mutex clientsMu_;
  BoundedQueue<std::string> broadcast_;
  std::mutex reconnectMu_;
  // One fan-out pass at a time, so each browser connection has one writer even
  // when Start has been called more than once.
  std::mutex fanoutMu_;

  std::mutex tasksMu_;
  std::vector<std::thread> tasks_;
  Context ctx_ = Context::Background();
  Context::CancelFunc cancel_;
  bool stopped_ = false;
};

std::shared_ptr<ClaudeBridge> NewClaudeBridge(std::string mcp_url);

}  // namespace tamo::ide
