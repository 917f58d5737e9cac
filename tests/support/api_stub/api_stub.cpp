#include "support/api_stub/api_stub.h"

namespace tamo::testing {

Result<std::unique_ptr<ApiStub>> ApiStub::Start() {
  std::unique_ptr<ApiStub> stub(new ApiStub());
  stub->SetReply(Reply{});
  ApiStub* self = stub.get();
  // The guard sees every request before routing, so no path answers 404.
  stub->server_.SetGuard([self](const net::Request& req, net::Response& resp) {
    self->serve(req, resp);
    return false;
  });
  if (Error e = stub->server_.Listen("127.0.0.1:0")) return Fail(e);
  return stub;
}

// The server member goes first and waits for its handlers, so none outlives
// the state they use.
ApiStub::~ApiStub() = default;

std::string ApiStub::URL() const { return "http://" + server_.Addr(); }

void ApiStub::SetReply(Reply reply) {
  SetResponder([reply = std::move(reply)](const Recorded&) { return reply; });
}

void ApiStub::SetReply(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  if (!content_type.empty()) r.headers.Set("Content-Type", std::move(content_type));
  r.body = std::move(body);
  SetReply(std::move(r));
}

void ApiStub::SetResponder(Responder responder) {
  std::lock_guard lock(mu_);
  responder_ = std::move(responder);
}

std::vector<ApiStub::Recorded> ApiStub::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

ApiStub::Recorded ApiStub::Last() const {
  std::lock_guard lock(mu_);
  return requests_.empty() ? Recorded{} : requests_.back();
}

void ApiStub::Clear() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void ApiStub::serve(const net::Request& req, net::Response& resp) {
  Recorded rec{req.method, req.target, req.headers, {}};
  auto body = req.Body(std::string::npos);
  if (body) rec.body = std::move(*body);
  Responder responder;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(rec);
    responder = responder_;
  }
  Reply reply = responder(rec);
  resp.status = reply.status;
  resp.headers = std::move(reply.headers);
  resp.body = std::move(reply.body);
}

}  // namespace tamo::testing
