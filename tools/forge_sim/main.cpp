// forge-sim: serves the in-memory Forgejo simulator for demos and manual runs.
//   forge-sim [--addr 127.0.0.1:0] [--fixture state.json] [--token T] [--page-comments]
//             [--delay-ms N]
// Prints the base URL on standard output once listening, then serves until
// SIGINT or SIGTERM.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include "support/forge_sim/forge_sim.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: forge-sim [--addr HOST:PORT] [--fixture FILE] [--token TOKEN] "
               "[--user LOGIN] [--page-comments] [--delay-ms N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string addr = "127.0.0.1:0", fixture, token, user, delay;
  bool page_comments = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    bool ok = true;
    if (a == "--addr") {
      ok = value(addr);
    } else if (a == "--fixture") {
      ok = value(fixture);
    } else if (a == "--token") {
      ok = value(token);
    } else if (a == "--user") {
      ok = value(user);
    } else if (a == "--delay-ms") {
      ok = value(delay) && !delay.empty() &&
           delay.find_first_not_of("0123456789") == std::string::npos && delay.size() < 7;
    } else if (a == "--page-comments") {
      page_comments = true;
    } else {
      ok = false;
    }
    if (!ok) return usage();
  }

  // Block the signals before any thread starts, so that only sigwait sees them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  tamo::forgesim::Options opts;
  if (!user.empty()) opts.user = user;
  opts.page_comments = page_comments;
  tamo::forgesim::ForgeSim sim(opts);
  if (!fixture.empty()) {
    if (tamo::Error e = sim.LoadFixtureFile(fixture)) {
      std::fprintf(stderr, "forge-sim: %s\n", e.Text().c_str());
      return 1;
    }
  }
  if (!token.empty()) sim.SetToken(token);
  if (!delay.empty()) sim.SetDelay(std::chrono::milliseconds(std::stoi(delay)));
  if (tamo::Error e = sim.Start(addr)) {
    std::fprintf(stderr, "forge-sim: %s\n", e.Text().c_str());
    return 1;
  }
  std::printf("%s\n", sim.URL().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  sim.Stop();
  return 0;
}
