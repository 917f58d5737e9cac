#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "net/headers.h"

namespace tamo::net {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

struct ClientOptions {
  // Bound on the whole exchange (connect, redirects, body); zero means none.
  std::chrono::milliseconds timeout{0};
  // Bound on establishing each connection; zero means 30 s.
  std::chrono::milliseconds connect_timeout{0};
  // A response body (after decoding) longer than this ends the exchange with
  // the error "http: response body too large (over N bytes)".
  size_t max_body_bytes = 64 << 20;
};

// An HTTP client over libcurl: TLS with the system's CA store, proxies from the
// environment, redirects followed (at most 10, POST becoming GET on 301-303 as
// Go does), connections reused. Safe to use from many threads at once.
class HttpClient {
 public:
  explicit HttpClient(ClientOptions opts = {});
  ~HttpClient();

  // Performs one exchange. Any status is a response; transport failures,
  // cancellation of `ctx` and the timeout are errors whose text reads as Go's:
  // `Post "http://host/x": <cause>`, the cause being "context canceled",
  // "context deadline exceeded" (both also reachable through Is) or the
  // transport's own message. Returns promptly when `ctx` is cancelled.
  Result<ClientResponse> Do(const Context& ctx, const ClientRequest& req) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tamo::net
