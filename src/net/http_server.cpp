#include "net/http_server.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/plain_log.h"
#include "net/url_escape.h"
#include "net/websocket.h"
#include "net/websocket_detail.h"

// GCC 12 pairs Asio's coroutine-frame allocator wrongly with its own delete
// and warns; the frames are allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
// Go's DefaultMaxHeaderBytes.
constexpr size_t kMaxHeaderBytes = 1 << 20;
constexpr size_t kReadChunk = 4096;
// Workers that found nothing to do for this long end.
constexpr auto kWorkerIdle = std::chrono::seconds(30);
constexpr auto kWorkerSpin = std::chrono::microseconds(50);

// Threads that run handlers. A task never waits for a busy worker: when no idle
// worker is left for it, a new one starts.
class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  static std::shared_ptr<WorkerPool> Create() {
    std::shared_ptr<WorkerPool> p(new WorkerPool);
    p->self_ = p;
    return p;
  }

  void Submit(Task t) {
    std::unique_lock lk(mu_);
    tasks_.push_back(std::move(t));
    queued_.store(tasks_.size(), std::memory_order_release);
    if (spinning_ + idle_ >= tasks_.size()) {
      // A spinning worker takes the task without being woken.
      if (tasks_.size() > spinning_) cv_.notify_one();
      return;
    }
    ++threads_;
    lk.unlock();
    std::thread([self = self_.lock()] { self->work(); }).detach();
  }

  // Lets every worker end once the queue is empty and waits for them.
  void Stop() {
    std::unique_lock lk(mu_);
    stop_ = true;
    cv_.notify_all();
    done_cv_.wait(lk, [&] { return threads_ == 0; });
  }

 private:
  WorkerPool() = default;

  void work() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (!tasks_.empty()) {
        Task t = std::move(tasks_.front());
        tasks_.pop_front();
        queued_.store(tasks_.size(), std::memory_order_relaxed);
        lk.unlock();
        t();
        t = nullptr;
        lk.lock();
        continue;
      }
      if (stop_) break;
      // Under steady load the next task comes within microseconds: look for it
      // briefly before paying for a sleep and a wake-up.
      ++spinning_;
      lk.unlock();
      auto spin_until = std::chrono::steady_clock::now() + kWorkerSpin;
      while (queued_.load(std::memory_order_acquire) == 0 &&
             std::chrono::steady_clock::now() < spin_until) {
        std::this_thread::yield();
      }
      lk.lock();
      --spinning_;
      if (!tasks_.empty() || stop_) continue;
      ++idle_;
      bool woken = cv_.wait_for(lk, kWorkerIdle, [&] { return !tasks_.empty() || stop_; });
      --idle_;
      if (!woken) break;
    }
    --threads_;
    done_cv_.notify_all();
  }

  std::weak_ptr<WorkerPool> self_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<Task> tasks_;
  std::atomic<size_t> queued_{0};  // tasks_.size(), readable without the lock
  size_t spinning_ = 0;
  size_t idle_ = 0;
  size_t threads_ = 0;
  bool stop_ = false;
};

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated header holds `token` (case-insensitive), over every
// field of that name.
bool headerHasToken(const Headers& h, std::string_view name, std::string_view token) {
  for (const auto& v : h.Values(name)) {
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view part = trimOws(rest.substr(0, comma));
      if (equalFold(part, token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool validFieldNameByte(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool validFieldName(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return validFieldNameByte(static_cast<unsigned char>(c));
  });
}

// Go writes header values with line breaks turned into spaces and outer white
// space trimmed, so a value can never start another header line.
std::string sanitizeValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  auto b = out.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  auto e = out.find_last_not_of(" \t");
  return out.substr(b, e - b + 1);
}

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

bool hasPrefixFold(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && equalFold(s.substr(0, p.size()), p);
}

// The part of Go's DetectContentType that matters for replies built in memory.
std::string sniffContentType(std::string_view body) {
  std::string_view data = body.substr(0, std::min<size_t>(body.size(), 512));
  std::string_view trimmed = data;
  while (!trimmed.empty() &&
         std::string_view("\t\n\x0c\r ").find(trimmed.front()) != std::string_view::npos) {
    trimmed.remove_prefix(1);
  }
  static constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML",
                                                   "<HTML",
                                                   "<HEAD",
                                                   "<SCRIPT",
                                                   "<IFRAME",
                                                   "<H1",
                                                   "<DIV",
                                                   "<FONT",
                                                   "<TABLE",
                                                   "<A",
                                                   "<STYLE",
                                                   "<TITLE",
                                                   "<B",
                                                   "<BODY",
                                                   "<BR",
                                                   "<P",
                                                   "<!--"};
  for (std::string_view tag : kHtmlTags) {
    if (hasPrefixFold(trimmed, tag) && trimmed.size() > tag.size() &&
        (trimmed[tag.size()] == ' ' || trimmed[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (data.starts_with("%PDF-")) return "application/pdf";
  if (data.starts_with("\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (data.starts_with("GIF87a") || data.starts_with("GIF89a")) return "image/gif";
  if (data.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (data.starts_with("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  if (data.starts_with("\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (data.starts_with("\xFF\xFE")) return "text/plain; charset=utf-16le";
  for (char ch : data) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

// Errors that only say the connection or listener went away on purpose.
bool harmless(const error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         ec == beast::error::timeout || ec == asio::error::eof;
}

// The one place the server reports a failure of its own; Go's server logs only
// accept errors, in this form.
void fail(const error_code& ec, const std::string& what, std::chrono::milliseconds retry) {
  if (harmless(ec)) return;
  PlainLogf("http: Accept error: {}: accept4: {}; retrying in {}ms", what, ErrnoText(ec.value()),
            retry.count());
}

bool bodyAllowedForStatus(int code) {
  return !((code >= 100 && code <= 199) || code == 204 || code == 304);
}

// Go's reply to a request it could not read: no length, connection closed.
std::string earlyReply(int code, std::string_view detail = {}) {
  std::string status = std::to_string(code) + " " + std::string(StatusText(code));
  if (!detail.empty()) status += ": " + std::string(detail);
  return "HTTP/1.1 " + status +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + status;
}

// Splits an origin-form or absolute-form target into path, query and host.
bool splitTarget(std::string_view target, std::string& raw_path, std::string& raw_query,
                 std::string& host) {
  std::string_view rest = target;
  if (!rest.starts_with("/")) {
    size_t scheme = rest.find("://");
    if (scheme != std::string_view::npos) {
      rest.remove_prefix(scheme + 3);
      size_t slash = rest.find_first_of("/?");
      host = std::string(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    }
  }
  size_t q = rest.find('?');
  raw_path = std::string(rest.substr(0, q));
  raw_query = q == std::string_view::npos ? std::string() : std::string(rest.substr(q + 1));
  if (raw_path.empty() && !host.empty()) raw_path = "/";
  return true;
}

}  // namespace

std::string_view StatusText(int code) {
  static const std::map<int, std::string_view> kTexts = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  auto it = kTexts.find(code);
  return it == kTexts.end() ? std::string_view() : it->second;
}

void PlainError(Response& resp, std::string_view msg, int status) {
  resp.headers.Del("Content-Length");
  resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
  resp.headers.Set("X-Content-Type-Options", "nosniff");
  resp.status = status;
  resp.body.assign(msg);
  resp.body.push_back('\n');
}

class Session;

struct HttpServer::Impl {
  ServerOptions opts;
  std::unordered_map<std::string, Handler> routes;
  std::unordered_set<std::string> oversized_body_routes;
  Guard guard;
  std::shared_ptr<WorkerPool> pool = WorkerPool::Create();
  std::shared_ptr<detail::Runtime> rt;
  std::optional<tcp::acceptor> acceptor;
  std::string addr;

  std::mutex mu;
  std::condition_variable cv;
  bool listening = false;
  std::atomic<bool> shutting_down{false};
  bool closed = false;
  bool accept_running = false;
  // Connections still speaking HTTP (upgraded ones leave this set).
  std::unordered_map<Session*, std::weak_ptr<Session>> tracked;
  size_t running_sessions = 0;
  std::vector<std::weak_ptr<WebSocketConn>> websockets;

  asio::awaitable<void> acceptLoop();
  void serve(const Request& req, Response& resp) const;
  void closeAcceptor();
  std::vector<std::shared_ptr<Session>> trackedSessions();
};

struct Request::Impl {
  std::shared_ptr<Session> session;
  std::string body;
  bool body_too_large = false;  // over max_body_bytes, on a route that sees it
};

// One accepted connection. All its state is touched only on its strand; the
// handler runs on a worker while the coroutine waits.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpServer::Impl* srv, std::shared_ptr<detail::Runtime> rt, tcp::socket socket)
      : srv_(srv),
        rt_(std::move(rt)),
        stream_(std::move(socket)),
        buffer_(kMaxHeaderBytes + 65536) {
    error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = detail::EndpointText(ep);
    // As Go's net package does for every TCP connection.
    stream_.socket().set_option(tcp::no_delay(true), ec);
  }

  void Start() {
    auto self = shared_from_this();
    asio::co_spawn(stream_.get_executor(), run(), [self](std::exception_ptr) { self->finish(); });
  }

  // Closes the connection (from any thread).
  void Close() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
  }
  // Closes the connection if it is waiting for the next request.
  void CloseIfIdle() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->idle_) self->closeNow();
    });
  }

  struct Taken {
    tcp::socket socket;
    http::request<http::empty_body> req;
  };
  // Hands the connection over for a WebSocket; called from the handler's thread.
  Result<Taken> TakeSocket() {
    auto p = std::make_shared<std::promise<Result<Taken>>>();
    auto f = p->get_future();
    asio::post(stream_.get_executor(), [self = shared_from_this(), p] {
      if (!self->in_handler_ || self->upgraded_) {
        p->set_value(Fail(NewError("websocket: the connection is no longer available")));
        return;
      }
      if (self->closed_) {
        p->set_value(Fail(NewError("websocket: the connection was closed")));
        return;
      }
      if (self->buffer_.size() > 0) {
        // The client may not send frames before it has seen our answer.
        self->closeNow();
        p->set_value(Fail(NewError("websocket: client sent data before handshake is complete")));
        return;
      }
      self->upgraded_ = true;
      self->untrack();
      self->stream_.expires_never();
      Taken t{self->stream_.release_socket(),
              http::request<http::empty_body>(self->parser_->get().base())};
      p->set_value(std::move(t));
    });
    return f.get();
  }

  HttpServer::Impl* Server() const { return srv_; }
  const std::shared_ptr<detail::Runtime>& Rt() const { return rt_; }

 private:
  asio::awaitable<void> run();
  asio::awaitable<void> writeAndClose(std::string data);
  asio::awaitable<void> lingerClose();
  std::string serialize(const Request& req, Response& resp, bool& close_after) const;

  void closeNow() {
    closed_ = true;
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }
  void untrack() {
    std::lock_guard lk(srv_->mu);
    srv_->tracked.erase(this);
    srv_->cv.notify_all();
  }
  void finish() {
    std::lock_guard lk(srv_->mu);
    srv_->tracked.erase(this);
    --srv_->running_sessions;
    srv_->cv.notify_all();
  }

  HttpServer::Impl* srv_;
  std::shared_ptr<detail::Runtime> rt_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string remote_;
  bool idle_ = false;
  bool closed_ = false;
  bool in_handler_ = false;
  bool upgraded_ = false;
  unsigned version_ = 11;
};

asio::awaitable<void> Session::writeAndClose(std::string data) {
  stream_.expires_after(srv_->opts.idle_timeout);
  auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(data), kTok);
  if (!ec) co_await lingerClose();
}

// Go's closeWriteAndWait: send FIN, then give the peer a moment to read the reply
// before the close, so unread input does not turn into a reset that loses it.
asio::awaitable<void> Session::lingerClose() {
  error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream_.expires_after(std::chrono::milliseconds(500));
  char scratch[4096];
  for (;;) {
    auto [rec, n] = co_await stream_.async_read_some(asio::buffer(scratch), kTok);
    if (rec) break;
  }
  closeNow();
}

asio::awaitable<void> Session::run() {
  const auto& opts = srv_->opts;
  for (;;) {
    idle_ = true;
    if (closed_ || srv_->shutting_down.load()) break;
    if (buffer_.size() == 0) {
      stream_.expires_after(opts.idle_timeout);
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kReadChunk), kTok);
      if (ec) break;
      buffer_.commit(n);
    }
    idle_ = false;

    // The whole request must arrive within the idle timeout.
    stream_.expires_after(opts.idle_timeout);
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(opts.max_body_bytes);
    auto [hec, hn] = co_await http::async_read_header(stream_, buffer_, *parser_, kTok);
    if (!hec && !parser_->is_done()) {
      const auto& h = parser_->get();
      auto expect = h[http::field::expect];
      if (h.version() >= 11 && equalFold(expect, "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(stream_, asio::buffer(kContinue), kTok);
        if (wec) break;
      }
    }
    error_code ec = hec;
    if (!ec && !parser_->is_done()) {
      auto [bec, bn] = co_await http::async_read(stream_, buffer_, *parser_, kTok);
      ec = bec;
    }
    // An oversized body ends the connection; a route may answer it first.
    bool oversized = ec == http::error::body_limit;
    if (ec && !oversized) {
      // Network errors and timeouts end the connection without a reply.
      bool parse_error =
          &ec.category() == &http::make_error_code(http::error::bad_method).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message;
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        co_await writeAndClose(earlyReply(431));
      } else if (parse_error) {
        co_await writeAndClose(earlyReply(400));
      }
      break;
    }
    stream_.expires_never();

    auto& msg = parser_->get();
    version_ = msg.version();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    std::string raw_path;
    std::string url_host;
    splitTarget(req.target, raw_path, req.raw_query, url_host);
    if (!Unescape(raw_path, false, req.path)) {
      co_await writeAndClose(earlyReply(400));
      break;
    }
    if (oversized && !srv_->oversized_body_routes.contains(req.path)) {
      co_await writeAndClose(earlyReply(413));
      break;
    }
    for (const auto& f : msg) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
    bool has_host = msg.find(http::field::host) != msg.end();
    req.host = url_host.empty() ? req.headers.Get("Host") : url_host;
    if (version_ >= 11 && !has_host && req.method != "CONNECT") {
      co_await writeAndClose(earlyReply(400, "missing required Host header"));
      break;
    }
    req.remote_addr = remote_;
    req.impl_ = std::make_shared<Request::Impl>();
    req.impl_->session = shared_from_this();
    req.impl_->body_too_large = oversized;
    if (!oversized) req.impl_->body = std::move(msg.body());

    Response resp;
    bool panicked = false;
    in_handler_ = true;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&](auto handler) {
          srv_->pool->Submit([this, &req, &resp, &panicked, h = std::move(handler)]() mutable {
            try {
              srv_->serve(req, resp);
            } catch (const std::exception& e) {
              panicked = true;
              PlainLogf("http: panic serving {}: {}", remote_, e.what());
            } catch (...) {
              panicked = true;
              PlainLogf("http: panic serving {}", remote_);
            }
            auto ex = asio::get_associated_executor(h);
            asio::post(ex, std::move(h));
          });
        },
        asio::use_awaitable);
    in_handler_ = false;
    req.impl_->session.reset();
    if (upgraded_ || closed_ || panicked) break;

    bool close_after = false;
    if (oversized) resp.headers.Set("Connection", "close");
    std::string wire = serialize(req, resp, close_after);
    stream_.expires_after(opts.idle_timeout);
    auto [wec, wn] = co_await asio::async_write(stream_, asio::buffer(wire), kTok);
    if (wec) break;
    if (close_after) {
      co_await lingerClose();
      break;
    }
  }
  if (!upgraded_) closeNow();
}

std::string Session::serialize(const Request& req, Response& resp, bool& close_after) const {
  int code = resp.status;
  if (code < 100 || code > 999) code = 500;
  bool is11 = version_ >= 11;
  Headers& h = resp.headers;
  h.Del("Content-Length");
  h.Del("Transfer-Encoding");

  bool body_allowed = bodyAllowedForStatus(code);
  bool is_head = req.method == "HEAD";
  std::string content_type;
  if (!h.Has("Content-Type") && body_allowed && !resp.body.empty()) {
    content_type = sniffContentType(resp.body);
  }

  // Connection handling as Go's server: HTTP/1.0 closes unless the handler
  // itself asked for keep-alive; "close" from either side closes.
  if (is11) {
    close_after = headerHasToken(req.headers, "Connection", "close");
  } else {
    close_after = !(headerHasToken(req.headers, "Connection", "keep-alive") &&
                    equalFold(h.Get("Connection"), "keep-alive"));
  }
  bool keep_alives_enabled = !srv_->shutting_down.load();
  if (!keep_alives_enabled || headerHasToken(h, "Connection", "close")) close_after = true;
  std::string connection;
  if (close_after && (!keep_alives_enabled || !headerHasToken(h, "Connection", "close"))) {
    h.Del("Connection");
    if (is11) connection = "close";
  }

  std::string out;
  out.reserve(256 + resp.body.size());
  out += is11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  char code_buf[8];
  std::snprintf(code_buf, sizeof code_buf, "%03d", code);
  out += code_buf;
  out += ' ';
  std::string_view text = StatusText(code);
  if (text.empty()) {
    out += "status code ";
    out += std::to_string(code);
  } else {
    out += text;
  }
  out += "\r\n";

  // Handler headers sorted by name (stable, so repeated fields keep their order).
  std::vector<const std::pair<std::string, std::string>*> fields;
  fields.reserve(h.All().size());
  for (const auto& f : h.All()) fields.push_back(&f);
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* f : fields) {
    if (!validFieldName(f->first)) continue;
    out += f->first;
    out += ": ";
    out += sanitizeValue(f->second);
    out += "\r\n";
  }
  if (!h.Has("Date")) {
    out += "Date: ";
    out += httpDate();
    out += "\r\n";
  }
  if (body_allowed && (!is_head || !resp.body.empty())) {
    out += "Content-Length: ";
    out += std::to_string(resp.body.size());
    out += "\r\n";
  }
  if (!content_type.empty()) {
    out += "Content-Type: ";
    out += content_type;
    out += "\r\n";
  }
  if (!connection.empty()) {
    out += "Connection: ";
    out += connection;
    out += "\r\n";
  }
  out += "\r\n";
  if (body_allowed && !is_head) out += resp.body;
  return out;
}

void HttpServer::Impl::serve(const Request& req, Response& resp) const {
  if (guard && !guard(req, resp)) return;
  auto it = routes.find(req.path);
  if (it == routes.end()) {
    PlainError(resp, "404 page not found", 404);
    return;
  }
  it->second(req, resp);
}

asio::awaitable<void> HttpServer::Impl::acceptLoop() {
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    asio::any_io_executor strand = asio::make_strand(rt->Io());
    auto [ec, socket] = co_await acceptor->async_accept(strand, kTok);
    if (ec) {
      if (harmless(ec) || !acceptor->is_open()) break;
      // Out of descriptors and the like: retry after a pause, as Go's server does.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      fail(ec, "accept tcp " + addr, backoff);
      asio::steady_timer t(co_await asio::this_coro::executor, backoff);
      co_await t.async_wait(kTok);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    auto s = std::make_shared<Session>(this, rt, std::move(socket));
    {
      std::lock_guard lk(mu);
      if (closed || shutting_down.load()) continue;  // dropping `s` closes the socket
      tracked.emplace(s.get(), s);
      ++running_sessions;
    }
    s->Start();
  }
  std::lock_guard lk(mu);
  accept_running = false;
  cv.notify_all();
}

void HttpServer::Impl::closeAcceptor() {
  if (!acceptor) return;
  auto p = std::make_shared<std::promise<void>>();
  auto done = p->get_future();
  asio::post(acceptor->get_executor(), [this, p] {
    error_code ec;
    acceptor->close(ec);
    p->set_value();
  });
  // Like Go's, the listener is closed when Close or Shutdown returns (an I/O
  // thread cannot wait for it).
  if (!rt->OnIoThread()) done.wait();
}

std::vector<std::shared_ptr<Session>> HttpServer::Impl::trackedSessions() {
  std::vector<std::shared_ptr<Session>> out;
  std::lock_guard lk(mu);
  for (auto& [p, w] : tracked) {
    if (auto s = w.lock()) out.push_back(std::move(s));
  }
  return out;
}

Result<std::string> Request::Body(size_t limit) const {
  static const std::string kEmpty;
  const std::string& body = impl_ ? impl_->body : kEmpty;
  if (body.size() > limit || (impl_ && impl_->body_too_large)) {
    return Fail(NewError("http: request body too large"));
  }
  return body;
}

std::string Request::Query(std::string_view name) const {
  std::string_view rest = raw_query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Go's ParseQuery skips pairs holding a semicolon or a bad escape.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string key, value;
    if (!Unescape(pair.substr(0, eq), true, key)) continue;
    if (key != name) continue;
    if (eq != std::string_view::npos && !Unescape(pair.substr(eq + 1), true, value)) continue;
    return value;
  }
  return {};
}

namespace {

constexpr std::string_view kBadHandshake =
    "websocket: the client is not using the websocket protocol: ";

bool validChallengeKey(std::string_view key) {
  // Base64 of 16 bytes: 22 characters and "==".
  if (key.size() != 24 || !key.ends_with("==")) return false;
  return std::all_of(key.begin(), key.end() - 2, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
  });
}

}  // namespace

Result<std::shared_ptr<WebSocketConn>> Request::UpgradeWebSocket(const UpgradeOptions& opts,
                                                                 Response& resp) const {
  auto refuse = [&](int status, std::string reason) -> Result<std::shared_ptr<WebSocketConn>> {
    resp.headers.Set("Sec-Websocket-Version", "13");
    PlainError(resp, StatusText(status), status);
    return Fail(NewError(std::move(reason)));
  };
  if (!headerHasToken(headers, "Connection", "upgrade")) {
    return refuse(400,
                  std::string(kBadHandshake) + "'upgrade' token not found in 'Connection' header");
  }
  if (!headerHasToken(headers, "Upgrade", "websocket")) {
    return refuse(400,
                  std::string(kBadHandshake) + "'websocket' token not found in 'Upgrade' header");
  }
  if (method != "GET") {
    return refuse(405, std::string(kBadHandshake) + "request method is not GET");
  }
  if (!headerHasToken(headers, "Sec-Websocket-Version", "13")) {
    return refuse(400,
                  "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  bool origin_ok = opts.check_origin ? opts.check_origin(*this) : SameOrigin(*this);
  if (!origin_ok) {
    return refuse(403, "websocket: request origin not allowed by Upgrader.CheckOrigin");
  }
  if (!validChallengeKey(headers.Get("Sec-Websocket-Key"))) {
    return refuse(400,
                  "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be "
                  "Base64 encoded value of 16-byte in length");
  }
  std::string subprotocol;
  for (const auto& offered : opts.subprotocols) {
    if (headerHasToken(headers, "Sec-Websocket-Protocol", offered)) {
      subprotocol = offered;
      break;
    }
  }
  if (!impl_ || !impl_->session) {
    return Fail(NewError("websocket: the connection is no longer available"));
  }
  auto session = impl_->session;
  if (session->Rt()->OnIoThread()) {
    return Fail(NewError("websocket: upgrade called on an I/O thread"));
  }
  auto taken = session->TakeSocket();
  if (!taken) return Fail(taken.error());
  auto conn = detail::AcceptWebSocket(session->Rt(), std::move(taken->socket),
                                      std::move(taken->req), opts, subprotocol);
  if (!conn) return conn;
  HttpServer::Impl* srv = session->Server();
  std::lock_guard lk(srv->mu);
  std::erase_if(srv->websockets, [](const auto& w) { return w.expired(); });
  srv->websockets.push_back(*conn);
  return conn;
}

HttpServer::HttpServer(ServerOptions opts) : impl_(std::make_shared<Impl>()) {
  if (opts.io_threads == 0) opts.io_threads = 1;
  impl_->opts = opts;
}

HttpServer::~HttpServer() {
  Close();
  std::vector<std::shared_ptr<WebSocketConn>> conns;
  {
    std::lock_guard lk(impl_->mu);
    for (auto& w : impl_->websockets) {
      if (auto c = w.lock()) conns.push_back(std::move(c));
    }
    impl_->websockets.clear();
  }
  for (auto& c : conns) (void)c->Close();
  conns.clear();
  {
    std::unique_lock lk(impl_->mu);
    impl_->cv.wait(lk, [&] { return impl_->running_sessions == 0 && !impl_->accept_running; });
  }
  impl_->pool->Stop();
  if (impl_->acceptor) {
    // Closes posted to the acceptor's strand may still be queued: drop it there.
    auto p = std::make_shared<std::promise<void>>();
    auto f = p->get_future();
    asio::post(impl_->acceptor->get_executor(), [impl = impl_.get(), p] {
      impl->acceptor.reset();
      p->set_value();
    });
    f.wait();
  }
  impl_->rt.reset();
}

void HttpServer::Handle(std::string path, Handler h, RouteOptions opts) {
  if (opts.oversized_body_to_handler) {
    impl_->oversized_body_routes.insert(path);
  } else {
    impl_->oversized_body_routes.erase(path);
  }
  impl_->routes[std::move(path)] = std::move(h);
}

void HttpServer::SetGuard(Guard g) { impl_->guard = std::move(g); }

Error HttpServer::Listen(std::string_view host_port) {
  std::lock_guard lk(impl_->mu);
  if (impl_->listening || impl_->closed) return NewError("http: Server closed");
  std::string hp(host_port);
  size_t colon = hp.rfind(':');
  if (colon == std::string::npos) {
    return NewError("listen tcp: address " + hp + ": missing port in address");
  }
  std::string host = hp.substr(0, colon);
  std::string port = hp.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto rt = detail::Runtime::Make(impl_->opts.io_threads);
  tcp::endpoint ep;
  {
    error_code ec;
    tcp::resolver resolver(rt->Io());
    auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, port,
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
      if (ec == asio::error::service_not_found) {
        return NewError("listen tcp: lookup tcp/" + port + ": unknown port");
      }
      return NewError("listen tcp: lookup " + host + ": no such host");
    }
    ep = results.begin()->endpoint();
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) {
        ep = r.endpoint();
        break;
      }
    }
  }
  std::string ep_text = detail::EndpointText(ep);
  tcp::acceptor acc(asio::make_strand(rt->Io()));
  error_code ec;
  acc.open(ep.protocol(), ec);
  if (ec) return Wrap("listen tcp " + ep_text + ": socket: ", FromErrno(ec.value()));
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) return Wrap("listen tcp " + ep_text + ": bind: ", FromErrno(ec.value()));
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Wrap("listen tcp " + ep_text + ": listen: ", FromErrno(ec.value()));
  impl_->addr = detail::EndpointText(acc.local_endpoint(ec));
  impl_->acceptor.emplace(std::move(acc));
  impl_->rt = std::move(rt);
  impl_->listening = true;
  impl_->accept_running = true;
  asio::co_spawn(impl_->acceptor->get_executor(), impl_->acceptLoop(), asio::detached);
  return {};
}

std::string HttpServer::Addr() const {
  std::lock_guard lk(impl_->mu);
  return impl_->listening ? impl_->addr : std::string();
}

Error HttpServer::Shutdown(const Context& ctx) {
  {
    std::lock_guard lk(impl_->mu);
    if (!impl_->listening) return {};
    impl_->shutting_down = true;
  }
  impl_->closeAcceptor();
  for (auto& s : impl_->trackedSessions()) s->CloseIfIdle();

  auto hook = ctx.OnDone([impl = impl_.get()] {
    std::lock_guard lk(impl->mu);
    impl->cv.notify_all();
  });
  bool drained;
  {
    std::unique_lock lk(impl_->mu);
    impl_->cv.wait(lk, [&] { return impl_->tracked.empty() || ctx.Done(); });
    drained = impl_->tracked.empty();
  }
  hook.reset();
  if (drained) return {};
  for (auto& s : impl_->trackedSessions()) s->Close();
  return ctx.Err();
}

void HttpServer::Close() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->closed = true;
    impl_->shutting_down = true;
    if (!impl_->listening) return;
  }
  impl_->closeAcceptor();
  for (auto& s : impl_->trackedSessions()) s->Close();
}

}  // namespace tamo::net
