// Raw bytes sent to the headless control server (its routes, the call
// endpoint and the loopback guard) and to a route reading body and query, on
// one HTTP server over loopback. The server must answer or close, never crash
// or hang.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "agent/jobrunner/poller.h"
#include "fuzz/loopback_peer.h"
#include "ide/brain/brain_mcp.h"
#include "ide/headless/headless_mcp.h"
#include "net/http_server.h"

namespace {

uint16_t port = 0;
// Kept for the life of the process.
tamo::ide::HeadlessMCP* mcp = nullptr;
tamo::net::HttpServer* server = nullptr;

void start() {
  // Memory tools fail at once: nothing listens on port 1.
  ::setenv("TAMO_API_URL", "http://127.0.0.1:1", 1);
  auto poller = tamo::jobrunner::NewPoller({}, {}, nullptr, std::chrono::hours(1), true);
  auto brain = std::make_shared<tamo::ide::BrainService>(tamo::ide::NewBrainService());
  mcp = new tamo::ide::HeadlessMCP(poller, brain);
  tamo::net::ServerOptions opts;
  opts.io_threads = 1;  // one client at a time: fewer hand-offs between threads
  server = new tamo::net::HttpServer(opts);
  mcp->Register(*server);
  server->Handle("/echo", [](const tamo::net::Request& req, tamo::net::Response& resp) {
    auto body = req.Body(1 << 16);
    resp.body = body ? *body : body.error().Text();
    resp.body += req.Query("q");
    resp.headers.Set("X-Path", req.path);
  });
  if (tamo::Error e = server->Listen("127.0.0.1:0")) {
    std::fprintf(stderr, "listen: %s\n", e.Text().c_str());
    std::abort();
  }
  port = tamo::fuzz::PortOf(server->Addr());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)tamo::fuzz::Exchange(port, bytes);
  return 0;
}
