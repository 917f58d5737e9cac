#include "agent/jobrunner/webhook/receiver.h"

#include "agent/jobrunner/webhook/events.h"
#include "base/json.h"
#include "base/strings.h"
#include "crypto/hmac.h"
#include "log/log.h"

namespace tamo::jobrunner::webhook {

Result<std::unique_ptr<Receiver>> Receiver::Start(ReceiverOptions opts, EventSink sink) {
  if (opts.secret.empty()) {
    return Fail(NewError("webhook.secret is required when webhook.listen is set"));
  }
  std::unique_ptr<Receiver> r(new Receiver(std::move(opts), std::move(sink)));
  if (Error e = r->server_.Listen(r->opts_.listen)) return Fail(e);
  return r;
}

Receiver::Receiver(ReceiverOptions opts, EventSink sink)
    : opts_(std::move(opts)), sink_(std::move(sink)) {
  server_.Handle("/webhook",
                 [this](const net::Request& req, net::Response& resp) { Serve(req, resp); });
}

Receiver::~Receiver() { server_.Close(); }

std::string Receiver::Addr() const { return server_.Addr(); }

void Receiver::Serve(const net::Request& req, net::Response& resp) const {
  if (req.method != "POST") {
    resp.headers.Set("Allow", "POST");
    return net::PlainError(resp, "Method not allowed", 405);
  }
  auto body = req.Body(opts_.max_body);
  if (!body) return net::PlainError(resp, "request body too large", 413);

  std::string event = req.headers.Get("X-Forgejo-Event");
  if (event.empty()) event = req.headers.Get("X-Gitea-Event");
  std::string signature = req.headers.Get("X-Forgejo-Signature");
  if (signature.empty()) signature = req.headers.Get("X-Gitea-Signature");
  if (signature.empty() || !crypto::ConstantTimeEqual(ToLower(TrimSpace(signature)),
                                                      crypto::HmacSha256Hex(opts_.secret, *body))) {
    log::Default().Security("webhook delivery refused", "reason",
                            signature.empty() ? "missing signature" : "signature mismatch",
                            "remote", req.remote_addr, "event", event, "bytes", body->size());
    return net::PlainError(resp, "forbidden", 403);
  }

  if (!IsSignalEvent(event)) {
    resp.status = 204;
    return;
  }
  auto payload = json::Parse(*body);
  const json::Value* repo = nullptr;
  if (payload && payload->is_object()) repo = json::Field(payload->as_object(), "repository");
  const json::Value* full =
      repo && repo->is_object() ? json::Field(repo->as_object(), "full_name") : nullptr;
  if (!full || !full->is_string() || full->get_string().empty()) {
    return net::PlainError(resp, "payload names no repository", 400);
  }
  const std::string name(full->get_string());
  const bool accepted = sink_ && sink_(name, event);
  log::Debug("webhook delivery", "event", event, "repo", name, "accepted", accepted);
  resp.status = accepted ? 202 : 204;
}

}  // namespace tamo::jobrunner::webhook
