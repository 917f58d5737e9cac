#pragma once

// A blocking TCP client for tests that must send and see exact bytes. Every
// read gives up after a few seconds so a broken server fails the test instead
// of hanging it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>

namespace tamo::net::testing {

class RawConn {
 public:
  // `addr` is "127.0.0.1:port".
  explicit RawConn(const std::string& addr) {
    auto colon = addr.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::atoi(addr.c_str() + colon + 1)));
    ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool Connected() const { return connected_; }

  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads one HTTP response: the head and then Content-Length bytes, or up to
  // the end of the stream when there is no length. "" on timeout or EOF first.
  // `head_only` for replies to HEAD.
  std::string ReadResponse(std::chrono::milliseconds timeout = std::chrono::seconds(5),
                           bool head_only = false) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return {};
    }
    head_end += 4;
    std::string head = buf_.substr(0, head_end);
    std::smatch m;
    static const std::regex kLength("\r\nContent-Length: ([0-9]+)\r\n", std::regex::icase);
    if (!head_only && std::regex_search(head, m, kLength)) {
      size_t want = head_end + std::stoul(m[1]);
      while (buf_.size() < want) {
        if (!fill(deadline)) return {};
      }
      std::string out = buf_.substr(0, want);
      buf_.erase(0, want);
      return out;
    }
    if (head_only || head.starts_with("HTTP/1.1 1") || head.find(" 204 ") != std::string::npos) {
      buf_.erase(0, head_end);
      return head;
    }
    while (fill(deadline)) {
    }
    std::string out = std::move(buf_);
    buf_.clear();
    return out;
  }

  // True when the peer closes the connection within `timeout` (bytes that
  // arrive first are kept for later reads).
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fill(deadline)) {
    }
    return eof_;
  }

  const std::string& Pending() const { return buf_; }

 private:
  // Appends what arrives before `deadline`; false on EOF, error or timeout.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buf_;
};

// The response with its Date value replaced by "X", for byte-for-byte checks.
inline std::string MaskDate(const std::string& resp) {
  static const std::regex kDate("\r\nDate: [^\r]*\r\n");
  return std::regex_replace(resp, kDate, "\r\nDate: X\r\n");
}

}  // namespace tamo::net::testing
