#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tamo::net {
class HttpServer;
}

namespace tamo::fuzz {

// A plain TCP client for driving a server on 127.0.0.1 with raw bytes. Every
// wait is bounded by a deadline, set at connection and again by Arm; a server
// that neither answers nor closes by then is a finding, and aborts. So does a
// server that cannot be reached at all.
class LoopbackPeer {
 public:
  LoopbackPeer(uint16_t port, std::chrono::seconds limit = std::chrono::seconds(20));
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  // Reads until what was received contains `marker`, or the server closes;
  // returns everything received so far.
  const std::string& ReadUntil(std::string_view marker);
  // Writes `bytes`, reading meanwhile so that a server answering early never
  // blocks; stops writing early if the server stops reading.
  void Write(std::string_view bytes);
  // Closes the sending side and reads until the server closes the connection.
  const std::string& Finish();

  // Gives what follows a new deadline `limit` from now (a connection kept for
  // many inputs arms it for each).
  void Arm(std::chrono::seconds limit = std::chrono::seconds(20));
  // Waits until more bytes have arrived; false once the server has closed.
  bool ReadMore();
  // What has been received and not yet dropped.
  const std::string& Received() const { return got_; }
  void Drop(size_t n) { got_.erase(0, n); }

 private:
  // One wait for readiness; false once the server has closed.
  bool step(std::string_view& out);

  int fd_ = -1;
  bool write_open_ = true;
  bool closed_ = false;
  std::string got_;
  std::chrono::steady_clock::time_point deadline_;
};

// Writes `bytes` on a new connection, closes the sending side and returns what
// came back before the server closed.
std::string Exchange(uint16_t port, std::string_view bytes);

// Starts an HTTP server for the life of the process on a free port of
// 127.0.0.1, with one I/O thread (the harness is its only client, one
// connection at a time, so fewer hand-offs between threads) and the routes
// `routes` sets. Once per process; returns the port, aborts when it cannot
// listen.
uint16_t ServeOnLoopback(const std::function<void(net::HttpServer&)>& routes);

}  // namespace tamo::fuzz
