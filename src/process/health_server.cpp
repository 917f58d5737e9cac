#include "process/health_server.h"

#include "net/http_server.h"

namespace tamo::process {
namespace {

void plain(net::Response& resp, int status, std::string body) {
  resp.status = status;
  resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
  resp.body = std::move(body);
}

}  // namespace

HealthServer::HealthServer(std::string addr)
    : addr_(std::move(addr)), state_(std::make_shared<State>()) {}

HealthServer::~HealthServer() {
  std::shared_ptr<net::HttpServer> server;
  {
    std::lock_guard lock(mu_);
    server = std::move(server_);
  }
  if (server) server->Close();
}

void HealthServer::SetGuard(net::Guard guard) {
  std::lock_guard lk(mu_);
  guard_ = std::move(guard);
}

void HealthServer::AddCheck(HealthCheck check) {
  std::lock_guard lock(state_->mu);
  state_->checks.push_back(std::move(check));
}

void HealthServer::SetReady(bool ready) {
  std::lock_guard lock(state_->mu);
  state_->ready = ready;
}

Error HealthServer::Start() {
  auto server = std::make_shared<net::HttpServer>();
  {
    std::lock_guard lk(mu_);
    if (guard_) server->SetGuard(guard_);
  }
  server->Handle("/health", [state = state_](const net::Request&, net::Response& resp) {
    std::vector<HealthCheck> checks;
    {
      std::lock_guard lock(state->mu);
      checks = state->checks;
    }
    for (const auto& check : checks) {
      if (Error e = check()) {
        plain(resp, 503, "unhealthy: " + e.Text() + "\n");
        return;
      }
    }
    plain(resp, 200, "ok\n");
  });
  server->Handle("/ready", [state = state_](const net::Request&, net::Response& resp) {
    bool ready;
    {
      std::lock_guard lock(state->mu);
      ready = state->ready;
    }
    if (ready) {
      plain(resp, 200, "ready\n");
    } else {
      plain(resp, 503, "not ready\n");
    }
  });
  if (Error e = server->Listen(addr_)) return Wrap("failed to listen on " + addr_ + ": ", e);
  std::shared_ptr<net::HttpServer> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(server_);
    server_ = server;
    bound_ = server->Addr();
  }
  if (old) old->Close();
  return {};
}

Error HealthServer::Stop(const Context& ctx) {
  SetReady(false);
  std::shared_ptr<net::HttpServer> server;
  {
    std::lock_guard lock(mu_);
    server = server_;
  }
  if (!server) return {};
  return server->Shutdown(ctx);
}

std::string HealthServer::Addr() const {
  std::lock_guard lock(mu_);
  return bound_.empty() ? addr_ : bound_;
}

}  // namespace tamo::process
