// A server for load drivers such as wrk: GET /json answers a small JSON object
// through the same HTTP server the tool servers use. Prints the bound address,
// then serves until SIGINT or SIGTERM.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "net/http_server.h"

int main(int argc, char** argv) {
  std::string addr = argc > 1 ? argv[1] : "127.0.0.1:0";
  size_t io_threads = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2;

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before any thread starts, so only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  tamo::net::ServerOptions opts;
  opts.io_threads = io_threads;
  tamo::net::HttpServer srv(opts);
  srv.Handle("/json", [](const tamo::net::Request&, tamo::net::Response& w) {
    w.headers.Set("Content-Type", "application/json");
    w.body = "{\"mcp\":true,\"status\":\"ok\",\"webview\":true}\n";
  });
  if (tamo::Error err = srv.Listen(addr)) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  std::printf("%s\n", srv.Addr().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
