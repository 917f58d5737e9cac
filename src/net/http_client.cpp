#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <mutex>
#include <optional>
#include <vector>

#include "base/quote.h"
#include "base/strings.h"

namespace tamo::net {
namespace {

namespace urls = boost::urls;
using Clock = std::chrono::steady_clock;

// How often a transfer in progress looks at its context and deadline.
constexpr int kPollMs = 50;
constexpr int kMaxRedirects = 10;
constexpr size_t kMaxIdleHandles = 16;

std::once_flag g_curl_once;
CURLcode g_curl_init = CURLE_OK;

// Go's url.Error: `Get "http://host/x": <cause>`.
class UrlError : public ErrorImpl {
 public:
  UrlError(std::string op, std::string url, Error cause)
      : op_(std::move(op)), url_(std::move(url)), cause_(std::move(cause)) {}
  std::string Text() const override { return op_ + " " + Quote(url_) + ": " + cause_.Text(); }
  std::vector<Error> Causes() const override { return {cause_}; }

 private:
  std::string op_;
  std::string url_;
  Error cause_;
};

// The client's own timeout, which reads as Go's and still counts as a passed deadline.
class ClientTimeout : public ErrorImpl {
 public:
  explicit ClientTimeout(bool awaiting_headers) : awaiting_headers_(awaiting_headers) {}
  std::string Text() const override {
    return awaiting_headers_
               ? "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"
               : "context deadline exceeded (Client.Timeout or context cancellation while "
                 "reading body)";
  }
  std::vector<Error> Causes() const override { return {ErrDeadlineExceeded()}; }

 private:
  bool awaiting_headers_;
};

// Go names the operation after the method: "Get", "Post", "Delete".
std::string opName(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op = ToLower(method);
  op[0] = method[0];
  return op;
}

// The URL as errors show it: a password in the user part becomes "xxxxx".
std::string redactUrl(const std::string& url) {
  auto u = urls::parse_uri_reference(url);
  if (!u || !u->has_password()) return url;
  urls::url r(*u);
  r.set_password("xxxxx");
  return std::string(r.buffer());
}

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, without port or brackets
};

// nullopt when `url` is not an absolute URL.
std::optional<UrlParts> splitUrl(const std::string& url) {
  auto u = urls::parse_uri(url);
  if (!u) return std::nullopt;
  return UrlParts{ToLower(u->scheme()), ToLower(u->encoded_host_address())};
}

// Go forwards credentials on a redirect only to the same host or a subdomain of it.
bool sameOrSubdomain(const std::string& dest, const std::string& initial) {
  if (dest == initial) return true;
  return dest.size() > initial.size() && EndsWith(dest, initial) &&
         dest[dest.size() - initial.size() - 1] == '.';
}

// The scheme as Go's URL parser finds it: letters, digits, "+", "-" and "."
// before the first ":", starting with a letter; "" when there is none.
std::string urlScheme(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(url[0])) return "";
  for (char c : url.substr(0, colon)) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return "";
  }
  return ToLower(url.substr(0, colon));
}

bool isSensitiveHeader(std::string_view name) {
  return EqualFold(name, "Authorization") || EqualFold(name, "Www-Authenticate") ||
         EqualFold(name, "Cookie") || EqualFold(name, "Cookie2");
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f ||
        std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool validHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < ' ' && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// One reusable transfer slot: the multi handle keeps the live connections
// between requests, the easy handle is reset for each one.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  char errbuf[CURL_ERROR_SIZE];

  Slot() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Slot() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

// What one exchange (one hop of a redirect chain) collects.
struct Exchange {
  size_t max_body = 0;
  bool too_large = false;
  int status = 0;
  bool headers_done = false;
  Headers headers;
  std::string last_name;
  std::string body;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (StartsWith(line, "HTTP/")) {
    // A new response begins (after a 1xx interim one): start afresh.
    ex->headers = Headers();
    ex->last_name.clear();
    ex->headers_done = false;
    return size * n;
  }
  std::string_view trimmed = line;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) {
    trimmed.remove_suffix(1);
  }
  if (trimmed.empty()) {
    ex->headers_done = true;
    return size * n;
  }
  if ((trimmed[0] == ' ' || trimmed[0] == '\t') && !ex->last_name.empty()) {
    // An obsolete folded line continues the previous field.
    auto values = ex->headers.Values(ex->last_name);
    std::string joined =
        (values.empty() ? std::string() : values.back()) + " " + std::string(TrimSpace(trimmed));
    ex->headers.Add(ex->last_name, joined);
    return size * n;
  }
  size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string name(TrimSpace(trimmed.substr(0, colon)));
  std::string value(TrimSpace(trimmed.substr(colon + 1)));
  ex->last_name = name;
  ex->headers.Add(std::move(name), std::move(value));
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (size * n > ex->max_body - ex->body.size()) {
    ex->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  ex->body.append(data, size * n);
  return size * n;
}

}  // namespace

struct HttpClient::Impl {
  ClientOptions opts;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_mu;
  std::mutex pool_mu;
  std::vector<std::unique_ptr<Slot>> idle;

  ~Impl() {
    idle.clear();
    if (share) curl_share_cleanup(share);
  }

  std::unique_ptr<Slot> take() {
    {
      std::lock_guard lock(pool_mu);
      if (!idle.empty()) {
        auto s = std::move(idle.back());
        idle.pop_back();
        return s;
      }
    }
    auto s = std::make_unique<Slot>();
    if (!s->multi || !s->easy) return nullptr;
    return s;
  }

  void give(std::unique_ptr<Slot> s) {
    std::lock_guard lock(pool_mu);
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(s));
  }

  Result<ClientResponse> run(const Context& ctx, const ClientRequest& req, Slot& slot) const;
};

HttpClient::HttpClient(ClientOptions opts) : impl_(std::make_shared<Impl>()) {
  std::call_once(g_curl_once, [] { g_curl_init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  impl_->opts = opts;
  if (g_curl_init != CURLE_OK) return;
  // Resolved names and TLS sessions are shared between the slots; connections
  // stay with their slot (curl does not support sharing those across threads).
  impl_->share = curl_share_init();
  if (impl_->share) {
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(
        impl_->share, CURLSHOPT_LOCKFUNC,
        +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
          static_cast<Impl*>(user)->share_mu[data].lock();
        });
    curl_share_setopt(
        impl_->share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* user) {
          static_cast<Impl*>(user)->share_mu[data].unlock();
        });
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

HttpClient::~HttpClient() = default;

Result<ClientResponse> HttpClient::Do(const Context& ctx, const ClientRequest& req) const {
  std::string op = opName(req.method);
  if (g_curl_init != CURLE_OK) {
    return Fail(Error(std::make_shared<UrlError>(op, redactUrl(req.url),
                                                 NewError(curl_easy_strerror(g_curl_init)))));
  }
  auto slot = impl_->take();
  if (!slot) {
    return Fail(Error(std::make_shared<UrlError>(op, redactUrl(req.url),
                                                 NewError("cannot create a transfer handle"))));
  }
  auto res = impl_->run(ctx, req, *slot);
  impl_->give(std::move(slot));
  return res;
}

Result<ClientResponse> HttpClient::Impl::run(const Context& ctx, const ClientRequest& req,
                                             Slot& slot) const {
  const std::string op = opName(req.method);
  std::optional<Clock::time_point> client_deadline;
  if (opts.timeout.count() > 0) client_deadline = Clock::now() + opts.timeout;

  std::string method = req.method.empty() ? "GET" : req.method;
  std::string url = req.url;
  std::string body = req.body;
  Headers headers = req.headers;
  const std::optional<UrlParts> initial = splitUrl(req.url);

  for (const auto& [name, value] : headers.All()) {
    if (!validHeaderName(name)) {
      return Fail(Error(std::make_shared<UrlError>(
          op, redactUrl(url), NewError("net/http: invalid header field name " + Quote(name)))));
    }
    // The value itself is never shown: it may be a credential.
    if (!validHeaderValue(value)) {
      return Fail(Error(std::make_shared<UrlError>(
          op, redactUrl(url),
          NewError("net/http: invalid header field value for " + Quote(name)))));
    }
  }

  for (int hop = 0;; hop++) {
    auto fail = [&](Error cause) {
      return Fail(Error(std::make_shared<UrlError>(op, redactUrl(url), std::move(cause))));
    };
    if (Error e = ctx.Err()) return fail(e);
    if (std::string scheme = urlScheme(url); scheme != "http" && scheme != "https") {
      return fail(NewError("unsupported protocol scheme " + Quote(scheme)));
    }

    // A fresh handle for every exchange rather than a reset one: libcurl 7.88
    // keeps a reset handle's last header and reads it after freeing it when the
    // next answer starts with a folded line (curl issues 11101 and 11620; found
    // by fuzzing). Connections stay cached in the multi handle.
    curl_easy_cleanup(slot.easy);
    slot.easy = curl_easy_init();
    if (!slot.easy) return fail(NewError("cannot create a transfer handle"));
    CURL* h = slot.easy;
    slot.errbuf[0] = '\0';
    Exchange ex;
    ex.max_body = opts.max_body_bytes;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, slot.errbuf);
    if (share) curl_easy_setopt(h, CURLOPT_SHARE, share);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     opts.connect_timeout.count() > 0
                         ? static_cast<long>(opts.connect_timeout.count())
                         : 30000L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);

    bool with_body = false;
    if (method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && body.empty()) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      // Every method but GET and HEAD states its length, even when zero.
      with_body = true;
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    // Send the caller's fields and nothing curl would add on its own.
    struct curl_slist* list = nullptr;
    for (const auto& [name, value] : headers.All()) {
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      list = curl_slist_append(list, line.c_str());
    }
    if (!headers.Has("Accept")) list = curl_slist_append(list, "Accept:");
    if (!headers.Has("Expect")) list = curl_slist_append(list, "Expect:");
    if (with_body && !headers.Has("Content-Type")) list = curl_slist_append(list, "Content-Type:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    // Like Go's transport: ask for gzip and decode it, unless the caller asked
    // for an encoding or a range itself.
    bool auto_gzip = !headers.Has("Accept-Encoding") && !headers.Has("Range") && method != "HEAD";
    if (auto_gzip) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");

    curl_multi_add_handle(slot.multi, h);
    CURLcode code = CURLE_OK;
    Error abort;
    while (true) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(slot.multi, &running);
      if (mc != CURLM_OK) {
        abort = NewError(curl_multi_strerror(mc));
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(slot.multi, &left)) {
          if (m->msg == CURLMSG_DONE && m->easy_handle == h) code = m->data.result;
        }
        break;
      }
      if (Error e = ctx.Err()) {
        abort = e;
        break;
      }
      int wait_ms = kPollMs;
      if (client_deadline) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*client_deadline - Clock::now());
        if (left.count() <= 0) {
          abort = Error(std::make_shared<ClientTimeout>(!ex.headers_done));
          break;
        }
        wait_ms = static_cast<int>(std::min<long long>(wait_ms, left.count() + 1));
      }
      curl_multi_poll(slot.multi, nullptr, 0, wait_ms, nullptr);
    }
    curl_multi_remove_handle(slot.multi, h);
    curl_slist_free_all(list);
    if (abort) return fail(abort);
    if (ex.too_large) {
      return fail(NewError("http: response body too large (over " +
                           std::to_string(opts.max_body_bytes) + " bytes)"));
    }
    if (code != CURLE_OK) {
      std::string text = slot.errbuf[0] ? slot.errbuf : curl_easy_strerror(code);
      return fail(NewError(text));
    }

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    ex.status = static_cast<int>(status);
    char* next = nullptr;
    bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (redirect && ex.headers.Has("Location")) {
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
    }
    if (next && *next) {
      std::string next_url = next;
      // Go counts the requests made so far and names the refused Location as
      // it was sent.
      if (hop + 1 >= kMaxRedirects) {
        return Fail(Error(std::make_shared<UrlError>(op, ex.headers.Get("Location"),
                                                     NewError("stopped after 10 redirects"))));
      }
      std::optional<UrlParts> from = splitUrl(url), to = splitUrl(next_url);
      if (status == 301 || status == 302 || status == 303) {
        // As Go: the body is dropped and every method but HEAD becomes GET.
        if (method != "GET" && method != "HEAD") method = "GET";
        body.clear();
      }
      if (!to || !initial || !sameOrSubdomain(to->host, initial->host)) {
        std::vector<std::string> drop;
        for (const auto& kv : headers.All()) {
          if (isSensitiveHeader(kv.first)) drop.push_back(kv.first);
        }
        for (const auto& name : drop) headers.Del(name);
      }
      // The Referer names the page left, without its user part or fragment;
      // none goes from https to http.
      bool downgrade = from && to && from->scheme == "https" && to->scheme == "http";
      auto here = urls::parse_uri_reference(url);
      if (!downgrade && here && !req.headers.Has("Referer")) {
        urls::url ref(*here);
        ref.remove_userinfo();
        ref.remove_fragment();
        headers.Set("Referer", std::string(ref.buffer()));
      }
      url = next_url;
      continue;
    }

    ClientResponse resp;
    resp.status = ex.status;
    if (auto_gzip && EqualFold(ex.headers.Get("Content-Encoding"), "gzip")) {
      // The body was decoded, so these fields no longer describe it.
      ex.headers.Del("Content-Encoding");
      ex.headers.Del("Content-Length");
    }
    resp.headers = std::move(ex.headers);
    resp.body = std::move(ex.body);
    return resp;
  }
}

}  // namespace tamo::net
