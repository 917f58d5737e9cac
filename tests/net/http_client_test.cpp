#include "net/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/strings.h"

namespace tamo::net {
namespace {

using namespace std::chrono_literals;

struct RawRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (EqualFold(n, name)) return v;
    }
    return "";
  }
  bool HasHeader(std::string_view name) const {
    for (const auto& kv : headers) {
      if (EqualFold(kv.first, name)) return true;
    }
    return false;
  }
};

// A tiny HTTP/1.1 peer on 127.0.0.1 that records each request as received and
// answers with the exact bytes its handler returns, so both directions can be
// checked byte for byte. Connections are kept alive.
class RawServer {
 public:
  // Returns the whole response; the handler may block on Wait() to stall.
  using Handler = std::function<std::string(const RawRequest&, int fd)>;

  explicit RawServer(Handler h) : handler_(std::move(h)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { acceptLoop(); });
  }

  ~RawServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    accept_thread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    for (int fd : conns_) ::close(fd);
    ::close(listen_fd_);
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  int Connections() const { return connections_.load(); }
  std::vector<RawRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Blocks a handler until the server stops.
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return stopping_; });
  }

 private:
  void acceptLoop() {
    while (true) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      connections_++;
      conns_.push_back(fd);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string buf;
    char chunk[8192];
    while (true) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;  // the destructor closes the descriptor
        buf.append(chunk, static_cast<size_t>(n));
      }
      RawRequest req;
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      auto lines = Split(head, "\r\n");
      auto first = Split(lines[0], " ");
      req.method = first[0];
      req.target = first.size() > 1 ? first[1] : "";
      for (size_t i = 1; i < lines.size(); i++) {
        size_t colon = lines[i].find(':');
        req.headers.emplace_back(lines[i].substr(0, colon),
                                 std::string(TrimSpace(lines[i].substr(colon + 1))));
      }
      long long len = 0;
      ParseInt64(req.Header("Content-Length"), len);
      while (buf.size() < static_cast<size_t>(len)) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buf.append(chunk, static_cast<size_t>(n));
      }
      req.body = buf.substr(0, static_cast<size_t>(len));
      buf.erase(0, static_cast<size_t>(len));
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      std::string resp = handler_(req, fd);
      if (resp.empty() || ::send(fd, resp.data(), resp.size(), MSG_NOSIGNAL) < 0) return;
    }
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread accept_thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::vector<RawRequest> requests_;
  std::atomic<int> connections_{0};
};

std::string reply(int status, std::string_view reason, std::string body,
                  std::vector<std::string> extra = {}) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  for (const auto& h : extra) r += h + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return r;
}

// "hello\n", gzip-compressed, as a 200 reply.
std::string gzippedHello() {
  static const unsigned char gz[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0x03, 0xcb, 0x48, 0xcd, 0xc9, 0xc9, 0xe7, 0x02, 0x00,
                                     0x20, 0x30, 0x3a, 0x36, 0x06, 0x00, 0x00, 0x00};
  return reply(200, "OK", std::string(reinterpret_cast<const char*>(gz), sizeof gz),
               {"Content-Encoding: gzip"});
}

// A port that refuses connections: bound, then closed again.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(HttpClient, SendsExactlyTheRequestAndDecodesTheResponse) {
  RawServer srv([](const RawRequest& r, int) {
    if (r.target == "/gz") return gzippedHello();
    return reply(201, "Created", "hello", {"X-Multi: a", "X-Multi: b", "Content-Type: text/plain"});
  });
  HttpClient client;

  ClientRequest post;
  post.method = "POST";
  post.url = srv.Base() + "/api/v1/x?q=1";
  post.headers.Set("Content-Type", "application/json");
  post.headers.Set("Authorization", "token abc");
  post.body = R"({"a":1})";
  auto resp = client.Do(Context::Background(), post);
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "hello");
  EXPECT_EQ(resp->headers.Values("x-multi"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(resp->headers.Get("Content-Type"), "text/plain");

  ClientRequest get;
  get.url = srv.Base() + "/plain";
  ASSERT_TRUE(client.Do(Context::Background(), get).has_value());
  ClientRequest put;
  put.method = "PUT";
  put.url = srv.Base() + "/empty";
  ASSERT_TRUE(client.Do(Context::Background(), put).has_value());

  ClientRequest gz;
  gz.url = srv.Base() + "/gz";
  auto gz_resp = client.Do(Context::Background(), gz);
  ASSERT_TRUE(gz_resp.has_value()) << gz_resp.error().Text();
  EXPECT_EQ(gz_resp->body, "hello\n");
  EXPECT_FALSE(gz_resp->headers.Has("Content-Encoding"));
  EXPECT_FALSE(gz_resp->headers.Has("Content-Length"));

  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/v1/x?q=1");
  EXPECT_EQ(reqs[0].body, R"({"a":1})");
  EXPECT_EQ(reqs[0].Header("Content-Length"), "7");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Authorization"), "token abc");
  EXPECT_EQ(reqs[0].Header("Host"), "127.0.0.1:" + std::to_string(srv.Port()));
  // Nothing of curl's own defaults leaks into the request.
  EXPECT_FALSE(reqs[0].HasHeader("Accept"));
  EXPECT_FALSE(reqs[0].HasHeader("Expect"));

  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_FALSE(reqs[1].HasHeader("Content-Length"));
  EXPECT_FALSE(reqs[1].HasHeader("Content-Type"));
  EXPECT_EQ(reqs[1].Header("Accept-Encoding"), "gzip");

  EXPECT_EQ(reqs[2].method, "PUT");
  EXPECT_EQ(reqs[2].Header("Content-Length"), "0");
  EXPECT_FALSE(reqs[2].HasHeader("Content-Type"));

  // One keep-alive connection served every exchange.
  EXPECT_EQ(srv.Connections(), 1);
}

TEST(HttpClient, ResponseBodiesOverTheCapEndTheExchange) {
  RawServer srv([](const RawRequest& r, int) {
    // The cap applies to what a compressed body decodes to.
    if (r.target == "/gz") return gzippedHello();
    return reply(200, "OK", std::string(std::stoul(r.target.substr(1)), 'x'));
  });
  EXPECT_EQ(ClientOptions().max_body_bytes, 64u << 20);
  HttpClient client(ClientOptions{.max_body_bytes = 1000});
  auto fetch = [&](std::string path) {
    ClientRequest req;
    req.url = srv.Base() + path;
    return client.Do(Context::Background(), req);
  };
  auto fits = fetch("/1000");
  ASSERT_TRUE(fits.has_value()) << fits.error().Text();
  EXPECT_EQ(fits->body.size(), 1000u);
  for (std::string path : {"/1001", "/200000"}) {
    auto over = fetch(path);
    ASSERT_FALSE(over.has_value()) << path;
    EXPECT_EQ(over.error().Text(),
              "Get \"" + srv.Base() + path + "\": http: response body too large (over 1000 bytes)");
  }
  HttpClient tiny(ClientOptions{.max_body_bytes = 5});
  ClientRequest gz;
  gz.url = srv.Base() + "/gz";
  auto bomb = tiny.Do(Context::Background(), gz);
  ASSERT_FALSE(bomb.has_value());
  EXPECT_EQ(bomb.error().Text(),
            "Get \"" + gz.url + "\": http: response body too large (over 5 bytes)");
}

TEST(HttpClient, AnAnswerOpeningWithAFoldedLineFailsAloneOnAUsedClient) {
  // Whitespace before the first header field, after an earlier exchange: the
  // libcurl of Debian 12 read the earlier exchange's freed header there.
  RawServer srv([](const RawRequest& r, int) {
    if (r.target == "/folded") return std::string("HTTP/1.1 302 Found\n\t0ot-Length: 0\r\n\r\n");
    return reply(200, "OK", "fine");
  });
  HttpClient client;
  auto fetch = [&](std::string path) {
    ClientRequest req;
    req.url = srv.Base() + path;
    return client.Do(Context::Background(), req);
  };
  for (int round = 0; round < 3; ++round) {
    auto ok = fetch("/ok");
    ASSERT_TRUE(ok.has_value()) << ok.error().Text();
    EXPECT_EQ(ok->body, "fine");
    auto folded = fetch("/folded");
    ASSERT_FALSE(folded.has_value());
    EXPECT_TRUE(folded.error().Text().starts_with("Get \"" + srv.Base() + "/folded\": "))
        << folded.error().Text();
  }
}

TEST(HttpClient, TimeoutAndCancellationEndTheExchangePromptly) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool released = false;
  // Stalls every request: "/partial" after its headers and part of its body.
  RawServer slow([&](const RawRequest& r, int fd) {
    if (r.target == "/partial") {
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc";
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    }
    std::unique_lock lock(gate_mu);
    gate_cv.wait(lock, [&] { return released; });
    return std::string();
  });

  enum class End { kClientTimeout, kCancel, kContextDeadline };
  struct Case {
    std::string name;
    End end;
    std::string path;
    std::string cause;
    const Error* is;
  };
  Case cases[] = {
      {"client timeout before headers", End::kClientTimeout, "/slow",
       "context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
       &ErrDeadlineExceeded()},
      {"client timeout in the body", End::kClientTimeout, "/partial",
       "context deadline exceeded (Client.Timeout or context cancellation while reading body)",
       &ErrDeadlineExceeded()},
      {"cancel before headers", End::kCancel, "/slow", "context canceled", &ErrCanceled()},
      {"cancel in the body", End::kCancel, "/partial", "context canceled", &ErrCanceled()},
      {"context deadline", End::kContextDeadline, "/partial", "context deadline exceeded",
       &ErrDeadlineExceeded()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(ClientOptions{c.end == End::kClientTimeout ? 200ms : 0ms});
    auto [ctx, cancel] = c.end == End::kContextDeadline ? Context::Background().WithTimeout(200ms)
                                                        : Context::Background().WithCancel();
    std::thread canceller;
    if (c.end == End::kCancel) {
      canceller = std::thread([cancel = cancel] {
        std::this_thread::sleep_for(200ms);
        cancel();
      });
    }
    ClientRequest req;
    req.url = slow.Base() + c.path;
    auto start = std::chrono::steady_clock::now();
    auto resp = client.Do(ctx, req);
    auto took = std::chrono::steady_clock::now() - start;
    if (canceller.joinable()) canceller.join();
    cancel();
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().Text(), "Get \"" + req.url + "\": " + c.cause);
    EXPECT_TRUE(Is(resp.error(), *c.is));
    EXPECT_LT(took, 3s);
  }
  {
    std::lock_guard lock(gate_mu);
    released = true;
  }
  gate_cv.notify_all();
}

TEST(HttpClient, TransportErrorsReadAsGoAndHideCredentials) {
  HttpClient client;
  int port = closedPort();
  ClientRequest req;
  req.method = "POST";
  req.url = "http://user:hunter2@127.0.0.1:" + std::to_string(port) + "/x";
  req.headers.Set("Authorization", "token s3cret-token");
  auto resp = client.Do(Context::Background(), req);
  ASSERT_FALSE(resp.has_value());
  std::string text = resp.error().Text();
  std::string prefix = "Post \"http://user:xxxxx@127.0.0.1:" + std::to_string(port) + "/x\": ";
  EXPECT_EQ(text.substr(0, prefix.size()), prefix) << text;
  EXPECT_GT(text.size(), prefix.size());
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);

  // A value that would split the header block is refused before sending,
  // and the refusal does not repeat the value.
  ClientRequest bad;
  bad.method = "DELETE";
  bad.url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  bad.headers.Set("Authorization", "token s3cret\r\nX-Injected: 1");
  auto bad_resp = client.Do(Context::Background(), bad);
  ASSERT_FALSE(bad_resp.has_value());
  EXPECT_EQ(bad_resp.error().Text(), "Delete \"" + bad.url +
                                         "\": net/http: invalid header field value for "
                                         "\"Authorization\"");

  for (std::string url : {"file:///etc/passwd", "127.0.0.1/x"}) {
    ClientRequest other;
    other.url = url;
    auto r = client.Do(Context::Background(), other);
    ASSERT_FALSE(r.has_value());
    std::string scheme = url[0] == 'f' ? "file" : "";
    EXPECT_EQ(r.error().Text(),
              "Get \"" + url + "\": unsupported protocol scheme \"" + scheme + "\"");
  }
}

TEST(HttpClient, FollowsRedirectsAsGoDoes) {
  RawServer other([](const RawRequest&, int) { return reply(200, "OK", "other"); });
  std::string other_base = "http://localhost:" + std::to_string(other.Port());
  RawServer srv([&](const RawRequest& r, int) {
    if (r.target == "/see-other") return reply(303, "See Other", "", {"Location: /landing"});
    if (r.target == "/temporary")
      return reply(307, "Temporary Redirect", "", {"Location: /landing"});
    if (r.target == "/away") return reply(302, "Found", "", {"Location: " + other_base + "/o"});
    if (r.target == "/no-location") return reply(301, "Moved Permanently", "gone");
    if (StartsWith(r.target, "/chain/")) {
      long long n = 0;
      ParseInt64(r.target.substr(7), n);
      return reply(302, "Found", "", {"Location: /chain/" + std::to_string(n + 1)});
    }
    if (StartsWith(r.target, "/upto9/")) {
      long long n = 0;
      ParseInt64(r.target.substr(7), n);
      if (n < 9) return reply(302, "Found", "", {"Location: /upto9/" + std::to_string(n + 1)});
      return reply(200, "OK", "end");
    }
    return reply(200, "OK", r.method + " " + r.body);
  });
  HttpClient client;
  auto run = [&](std::string method, std::string path, std::string body = "") {
    ClientRequest req;
    req.method = std::move(method);
    req.url = srv.Base() + path;
    req.body = std::move(body);
    req.headers.Set("Authorization", "token t");
    return client.Do(Context::Background(), req);
  };

  // 303 turns POST into a GET without the body; 307 keeps both.
  auto r = run("POST", "/see-other", "payload");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->body, "GET ");
  r = run("PATCH", "/temporary", "payload");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->body, "PATCH payload");
  auto reqs = srv.Requests();
  EXPECT_EQ(reqs[1].Header("Authorization"), "token t");
  EXPECT_EQ(reqs[1].Header("Referer"), srv.Base() + "/see-other");

  // Credentials are not handed to another host.
  r = run("GET", "/away");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->body, "other");
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_FALSE(other.Requests()[0].HasHeader("Authorization"));

  // The Referer names the page left without its user part or fragment.
  ClientRequest with_user;
  with_user.url = "http://u:pw@" + srv.Base().substr(7) + "/see-other#part";
  r = client.Do(Context::Background(), with_user);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(srv.Requests().back().target, "/landing");
  EXPECT_EQ(srv.Requests().back().Header("Referer"), srv.Base() + "/see-other");

  // A redirect status without Location is the answer itself.
  r = run("GET", "/no-location");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(r->body, "gone");

  // Nine redirects are followed; the tenth is refused, named as sent.
  r = run("GET", "/upto9/0");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->body, "end");
  r = run("GET", "/chain/0");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "Get \"/chain/10\": stopped after 10 redirects");
}

TEST(HttpClient, ConcurrentUseFromManyThreads) {
  RawServer srv([](const RawRequest& r, int) { return reply(200, "OK", r.target); });
  HttpClient client;
  constexpr int kThreads = 8, kEach = 25;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        ClientRequest req;
        req.url = srv.Base() + "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto resp = client.Do(Context::Background(), req);
        if (resp && resp->body == "/t" + std::to_string(t) + "/" + std::to_string(i)) ok++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  // Connections were reused: far fewer than one per request.
  EXPECT_LE(srv.Connections(), kThreads * 2);
}

}  // namespace
}  // namespace tamo::net
