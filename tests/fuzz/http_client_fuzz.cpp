// The HTTP client reading what a server answers: the input is the whole answer
// (status line, header fields, a body plain, chunked or gzip-encoded), sent by
// a loopback peer after it has read the request, then the connection closes.
// Every request goes through that peer, redirects to other hosts included,
// because it is also the client's proxy. The client must return a response or
// an error within its time-out, with a body within its cap; never crash.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "net/http_client.h"

namespace {

constexpr size_t kMaxBody = 64 << 10;

int listener = -1;
std::string url;
std::mutex mu;
std::string answer;  // under mu
tamo::net::HttpClient* client = nullptr;

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::abort();
}

// Waits for `fd` to be readable for at most `ms`; false on time-out.
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  int n;
  while ((n = ::poll(&p, 1, ms)) < 0 && errno == EINTR) {
  }
  return n > 0;
}

// Answers each connection once: reads the request head (the client sends no
// body), writes the answer and closes, so that the client never waits on a
// connection kept alive.
void serve() {
  for (;;) {
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      fail("accept");
    }
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && readable(c, 5000)) {
      ssize_t r = ::recv(c, buf, sizeof buf, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      head.append(buf, static_cast<size_t>(r));
    }
    std::string out;
    {
      std::lock_guard lk(mu);
      out = answer;
    }
    std::string_view left(out);
    while (!left.empty()) {
      ssize_t w = ::send(c, left.data(), left.size(), MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;  // the client has stopped reading
      left.remove_prefix(static_cast<size_t>(w));
    }
    // The request was read whole, so the close sends no reset.
    ::close(c);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    fail("listen");
  const std::string origin = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  url = origin + "/api/v1/version";
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::setenv(name, origin.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  std::thread(serve).detach();
  tamo::net::ClientOptions opts;
  opts.timeout = std::chrono::seconds(10);
  opts.max_body_bytes = kMaxBody;
  client = new tamo::net::HttpClient(opts);  // for the life of the process
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::lock_guard lk(mu);
    answer.assign(reinterpret_cast<const char*>(data), size);
  }
  tamo::net::ClientRequest req;
  req.url = url;
  auto resp = client->Do(tamo::Context::Background(), req);
  if (resp && resp->body.size() > kMaxBody) {
    std::fprintf(stderr, "a body of %zu bytes passed the cap\n", resp->body.size());
    std::abort();
  }
  return 0;
}
