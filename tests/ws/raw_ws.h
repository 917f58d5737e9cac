#pragma once

// A hand-made WebSocket opening handshake over a plain socket, for tests that
// need to choose the Host header or keep a peer that never reads.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace tamo::testing {

struct RawUpgrade {
  int status = 0;    // HTTP status of the answer, 0 when none came
  std::string head;  // the answer's status line and header fields
  int fd = -1;       // still open; the caller closes it
};

// The port of a "127.0.0.1:54321" address.
inline int PortOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

// Sends an upgrade request for `path` to 127.0.0.1:`port`. A positive `rcvbuf`
// shrinks the socket's receive buffer first, so that a peer that stops reading
// is felt quickly.
inline RawUpgrade RawHandshake(int port, const std::string& path, const std::string& host,
                               const std::optional<std::string>& origin, int rcvbuf = 0) {
  RawUpgrade r;
  r.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (rcvbuf > 0) ::setsockopt(r.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(r.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return r;
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  if (origin) req += "Origin: " + *origin + "\r\n";
  req += "\r\n";
  if (::send(r.fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    return r;
  }
  // Read the answer's head one byte at a time, so nothing after it is consumed.
  timeval tv{5, 0};
  ::setsockopt(r.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  while (!r.head.ends_with("\r\n\r\n") && ::recv(r.fd, &c, 1, 0) == 1) r.head += c;
  if (r.head.starts_with("HTTP/1.1 ") && r.head.size() > 12) {
    r.status = std::stoi(r.head.substr(9, 3));
  }
  return r;
}

// A client's text frame for a payload under 126 bytes (a zero mask leaves the
// payload as it is).
inline std::string MaskedTextFrame(const std::string& payload) {
  std::string f = {'\x81', static_cast<char>(0x80 | payload.size()), 0, 0, 0, 0};
  return f + payload;
}

// Reads `n` bytes (fewer if the peer stops sending for 5 s or closes).
inline std::string ReadBytes(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t k = ::recv(fd, out.data() + got, n - got, 0);
    if (k <= 0) break;
    got += static_cast<size_t>(k);
  }
  out.resize(got);
  return out;
}

}  // namespace tamo::testing
