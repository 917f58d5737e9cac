#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tamo::fuzz {

// A plain TCP client for driving a server on 127.0.0.1 with raw bytes. Every
// wait is bounded by one deadline set at connection; a server that neither
// answers nor closes by then is a finding, and aborts. So does a server that
// cannot be reached at all.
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

// The port of a "127.0.0.1:N" address.
uint16_t PortOf(const std::string& addr);

}  // namespace tamo::fuzz
