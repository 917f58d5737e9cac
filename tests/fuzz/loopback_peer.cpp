#include "fuzz/loopback_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "net/http_server.h"

namespace tamo::fuzz {

namespace {

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::abort();
}

}  // namespace

LoopbackPeer::LoopbackPeer(uint16_t port, std::chrono::seconds limit)
    : deadline_(std::chrono::steady_clock::now() + limit) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Non-blocking from the start: libFuzzer's periodic alarm would otherwise
  // interrupt a blocking connect.
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) fail("connect");
    pollfd p{fd_, POLLOUT, 0};
    int n;
    while ((n = ::poll(&p, 1, static_cast<int>(limit.count() * 1000))) < 0 && errno == EINTR) {
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (n <= 0 || ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      errno = n <= 0 ? ETIMEDOUT : err;
      fail("connect");
    }
  }
}

LoopbackPeer::~LoopbackPeer() { ::close(fd_); }

void LoopbackPeer::Arm(std::chrono::seconds limit) {
  deadline_ = std::chrono::steady_clock::now() + limit;
}

bool LoopbackPeer::step(std::string_view& out) {
  if (closed_) return false;
  const bool want_write = write_open_ && !out.empty();
  pollfd p{fd_, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0};
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline_ - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    std::fprintf(stderr, "server neither answered nor closed within the limit\n");
    std::abort();
  }
  int n = ::poll(&p, 1, static_cast<int>(left.count()));
  if (n < 0 && errno != EINTR) fail("poll");
  if (n <= 0) return true;
  if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
    char buf[16384];
    ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    if (r > 0) {
      got_.append(buf, static_cast<size_t>(r));
    } else if (r == 0 || errno == ECONNRESET || errno == EPIPE) {
      closed_ = true;
      return false;
    } else if (errno != EINTR && errno != EAGAIN) {
      fail("recv");
    }
  }
  if (want_write && (p.revents & POLLOUT)) {
    ssize_t w = ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL);
    if (w > 0) {
      out.remove_prefix(static_cast<size_t>(w));
    } else if (errno == EPIPE || errno == ECONNRESET) {
      write_open_ = false;  // the server has stopped reading
    } else if (errno != EINTR && errno != EAGAIN) {
      fail("send");
    }
  }
  return true;
}

const std::string& LoopbackPeer::ReadUntil(std::string_view marker) {
  std::string_view none;
  while (got_.find(marker) == std::string::npos && step(none)) {
  }
  return got_;
}

void LoopbackPeer::Write(std::string_view bytes) {
  while (!bytes.empty() && write_open_ && step(bytes)) {
  }
}

bool LoopbackPeer::ReadMore() {
  const size_t had = got_.size();
  std::string_view none;
  while (got_.size() == had) {
    if (!step(none)) return false;
  }
  return true;
}

const std::string& LoopbackPeer::Finish() {
  if (write_open_) ::shutdown(fd_, SHUT_WR);
  write_open_ = false;
  std::string_view none;
  while (step(none)) {
  }
  return got_;
}

std::string Exchange(uint16_t port, std::string_view bytes) {
  LoopbackPeer peer(port);
  peer.Write(bytes);
  return peer.Finish();
}

uint16_t ServeOnLoopback(const std::function<void(net::HttpServer&)>& routes) {
  net::ServerOptions opts;
  opts.io_threads = 1;
  static auto* server = new net::HttpServer(opts);  // for the life of the process
  routes(*server);
  if (Error e = server->Listen("127.0.0.1:0")) {
    std::fprintf(stderr, "listen: %s\n", e.Text().c_str());
    std::abort();
  }
  const std::string addr = server->Addr();
  return static_cast<uint16_t>(std::atoi(addr.substr(addr.rfind(':') + 1).c_str()));
}

}  // namespace tamo::fuzz
