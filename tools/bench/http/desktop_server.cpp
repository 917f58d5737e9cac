// The desktop tool server's routes (MCPBridge's server, without a window shell)
// for load drivers such as wrk: the catalogue, the call endpoint and the rest
// answer as in the desktop application. Prints the bound address, then serves
// until SIGINT or SIGTERM. Usage: desktop_tool_server [host:port]

#include <signal.h>

#include <cstdio>
#include <string>

#include "ide/mcp_bridge/mcp_bridge.h"

int main(int argc, char** argv) {
  std::string addr = argc > 1 ? argv[1] : "127.0.0.1:0";
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before any thread starts, so only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto bridge = tamo::ide::NewMCPBridge(9877);
  auto server = bridge->NewServer();
  if (tamo::Error err = server->Listen(addr)) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  std::printf("%s\n", server->Addr().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
