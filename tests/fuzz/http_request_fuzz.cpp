// Raw bytes sent to the headless control server (its routes, the call
// endpoint and the loopback guard) and to a route reading body and query, on
// one HTTP server over loopback. The server must answer or close, never crash
// or hang.
#include <cstdint>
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Memory tools fail at once: nothing listens on port 1.
  ::setenv("TAMO_API_URL", "http://127.0.0.1:1", 1);
  auto poller = tamo::jobrunner::NewPoller({}, {}, nullptr, std::chrono::hours(1), true);
  auto brain = std::make_shared<tamo::ide::BrainService>(tamo::ide::NewBrainService());
  auto* mcp = new tamo::ide::HeadlessMCP(poller, brain);  // kept for the life of the process
  port = tamo::fuzz::ServeOnLoopback([mcp](tamo::net::HttpServer& server) {
    mcp->Register(server);
    server.Handle("/echo", [](const tamo::net::Request& req, tamo::net::Response& resp) {
      auto body = req.Body(1 << 16);
      resp.body = body ? *body : body.error().Text();
      resp.body += req.Query("q");
      resp.headers.Set("X-Path", req.path);
    });
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)tamo::fuzz::Exchange(port, bytes);
  return 0;
}
