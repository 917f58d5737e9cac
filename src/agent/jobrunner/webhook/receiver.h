#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "net/http_server.h"

namespace tamo::jobrunner::webhook {

struct ReceiverOptions {
  std::string listen;  // "host:port", e.g. "127.0.0.1:9879"
  std::string secret;  // the hooks' HMAC secret; required
  size_t max_body = 1 << 20;
};

// Told of every authenticated delivery of an event that can change a signal,
// with the repository's full name ("owner/name") and the event. Returns whether
// the delivery will be acted on (the repository is one the daemon polls). Runs
// on a server worker: it must not block for long.
using EventSink = std::function<bool(const std::string& repo, const std::string& event)>;

// The daemon's webhook endpoint: POST "/webhook" only. Each delivery must carry
// the hex HMAC-SHA256 of its raw body under the secret in X-Forgejo-Signature
// (or X-Gitea-Signature); a missing or wrong one gets 403 and a security log
// line (never the body). Bodies over the limit get 413, events that change no
// signal 204, deliveries passed on 202.
class Receiver {
 public:
  // Binds and serves; fails without a secret or when the address cannot be bound.
  static Result<std::unique_ptr<Receiver>> Start(ReceiverOptions opts, EventSink sink);
  ~Receiver();

  std::string Addr() const;

  // Answers one request as the endpoint does (what the server calls).
  void Serve(const net::Request& req, net::Response& resp) const;

 private:
  Receiver(ReceiverOptions opts, EventSink sink);

  ReceiverOptions opts_;
  EventSink sink_;
  net::HttpServer server_;
};

}  // namespace tamo::jobrunner::webhook
