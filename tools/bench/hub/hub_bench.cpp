// Broadcast fan-out through the hub to 1, 100 and 1,000 WebSocket clients on
// loopback. The hub and its server run in this process; the clients run in a
// child process (this program started with --clients), so that this process's
// resident memory shows what each idle client costs the server.
//
//   hub_bench [--sizes 1,100,1000] [--deliveries 200000]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/strings.h"
#include "net/http_server.h"
#include "net/websocket.h"
#include "ws/client.h"
#include "ws/hub.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using tamo::Context;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// ---- client side (child process) -------------------------------------------

struct Sample {
  int phase;
  int64_t latency_ns;
  int64_t recv_ns;
};

struct Reader {
  std::mutex mu;
  std::vector<Sample> samples;
};

// The data of each message is "p<phase> t<send time in ns>".
void readLoop(std::shared_ptr<tamo::net::WebSocketConn> conn, Reader* r,
              std::atomic<int64_t>* counts) {
  while (auto m = conn->ReadMessage()) {
    const int64_t recv = nowNs();
    std::string_view data = m->data;
    size_t pos = 0;
    while ((pos = data.find("\"data\":\"p", pos)) != std::string_view::npos) {
      pos += 9;
      int phase = 0;
      long long sent = 0;
      std::sscanf(data.data() + pos, "%d t%lld", &phase, &sent);
      {
        std::lock_guard lk(r->mu);
        r->samples.push_back({phase, recv - sent, recv});
      }
      counts[phase].fetch_add(1);
    }
  }
}

int runClients(const std::string& addr, int n) {
  std::vector<std::shared_ptr<tamo::net::WebSocketConn>> conns;
  std::vector<Reader> readers(static_cast<size_t>(n));
  static std::atomic<int64_t> counts[8];
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    auto c = tamo::net::DialWebSocket(Context::Background(), "ws://" + addr + "/ws");
    if (!c) {
      std::fprintf(stderr, "dial: %s\n", c.error().Text().c_str());
      return 1;
    }
    conns.push_back(*c);
    threads.emplace_back(readLoop, *c, &readers[static_cast<size_t>(i)], counts);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char line[128];
  while (std::fgets(line, sizeof line, stdin)) {
    int phase = 0;
    long long expected = 0;
    if (std::sscanf(line, "report %d %lld", &phase, &expected) != 2) break;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (counts[phase].load() < expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    std::vector<int64_t> lat;
    int64_t last = 0;
    for (auto& r : readers) {
      std::lock_guard lk(r.mu);
      for (const auto& s : r.samples) {
        if (s.phase != phase) continue;
        lat.push_back(s.latency_ns);
        last = std::max(last, s.recv_ns);
      }
    }
    std::sort(lat.begin(), lat.end());
    auto pct = [&](double p) {
      return lat.empty() ? 0 : lat[std::min(lat.size() - 1, static_cast<size_t>(p * lat.size()))];
    };
    std::printf("%zu %" PRId64 " %" PRId64 " %" PRId64 "\n", lat.size(), pct(0.50), pct(0.99),
                last);
    std::fflush(stdout);
  }
  for (auto& c : conns) (void)c->Close();
  for (auto& t : threads) t.join();
  return 0;
}

// ---- server side ------------------------------------------------------------

struct Child {
  pid_t pid = -1;
  FILE* to = nullptr;
  FILE* from = nullptr;
};

Child spawnClients(const std::string& addr, int n) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string count = std::to_string(n);
  char* argv[] = {const_cast<char*>("hub_bench"), const_cast<char*>("--clients"),
                  const_cast<char*>(addr.c_str()), count.data(), nullptr};
  Child c;
  if (posix_spawn(&c.pid, "/proc/self/exe", &fa, nullptr, argv, environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  c.to = fdopen(in[1], "w");
  c.from = fdopen(out[0], "r");
  return c;
}

struct Report {
  long long delivered = 0;
  int64_t p50 = 0, p99 = 0, last = 0;
};

Report askReport(Child& c, int phase, long long expected) {
  std::fprintf(c.to, "report %d %lld\n", phase, expected);
  std::fflush(c.to);
  Report r;
  if (std::fscanf(c.from, "%lld %" SCNd64 " %" SCNd64 " %" SCNd64, &r.delivered, &r.p50, &r.p99,
                  &r.last) != 4) {
    std::fprintf(stderr, "no report from the clients\n");
  }
  return r;
}

// An in-process client that only counts what the hub loop has fanned out, so
// that the publisher knows how much still waits in the broadcast queue.
struct Probe {
  std::shared_ptr<tamo::ws::Client> client;
  std::atomic<long long> fanned{0};
  std::thread drain;
};

// Broadcasts `count` messages of `phase`. The publisher holds back while the
// broadcast queue or any client's queue is a quarter full, so that the rate
// measured is what the clients can take without being dropped.
int64_t publish(tamo::ws::Hub& hub, Probe& probe, long long& sent, int phase, int count,
                std::chrono::microseconds gap) {
  const int64_t first = nowNs();
  const size_t high = tamo::ws::kQueueCapacity / 4;
  for (int i = 0; i < count; ++i) {
    if (i % 8 == 0) {
      for (;;) {
        size_t deepest = 0;
        hub.AllClients()([&](const std::shared_ptr<tamo::ws::Client>& c) {
          deepest = std::max(deepest, c->Queue().Size());
          return true;
        });
        if (deepest < high && sent - probe.fanned.load() < static_cast<long long>(high)) break;
        std::this_thread::sleep_for(20us);
      }
    }
    tamo::ws::Message m;
    m.Type = "event";
    m.Data = tamo::json::Value("p" + std::to_string(phase) + " t" + std::to_string(nowNs()));
    while (hub.Broadcast(m)) std::this_thread::sleep_for(20us);
    ++sent;
    if (gap.count() > 0) std::this_thread::sleep_for(gap);
  }
  return first;
}

int runBench(std::vector<int> sizes, long long deliveries) {
  auto hub = tamo::ws::NewHub();
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread loop([&, ctx = ctx] { hub->Run(ctx); });
  tamo::net::HttpServer server;
  server.Handle("/ws", hub->Handler());
  if (auto err = server.Listen("127.0.0.1:0")) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  Probe probe;
  probe.client = std::make_shared<tamo::ws::Client>(hub, nullptr);
  if (hub->Register(probe.client)) return 1;
  probe.drain = std::thread([&] {
    while (probe.client->Queue().Receive()) ++probe.fanned;
  });
  long long sent = 0;
  std::printf("%8s %14s %12s %12s %12s %12s %16s\n", "clients", "deliveries/s", "p50 load",
              "p99 load", "p50 idle", "p99 idle", "RSS/idle client");
  // A first connection settles one-time costs (I/O threads, allocator arenas)
  // that would otherwise be counted against the first size.
  {
    Child warm = spawnClients(server.Addr(), 1);
    char line[64];
    if (!std::fgets(line, sizeof line, warm.from)) return 1;
    std::fclose(warm.to);
    waitpid(warm.pid, nullptr, 0);
    std::fclose(warm.from);
    while (hub->ClientCount() > 1) std::this_thread::sleep_for(1ms);
  }
  int phase = 0;
  for (int n : sizes) {
    const long base_rss = rssKiB();
    Child child = spawnClients(server.Addr(), n);
    char line[64];
    if (!std::fgets(line, sizeof line, child.from)) return 1;
    while (hub->ClientCount() < n + 1) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(1s);
    const double kib_per_client = static_cast<double>(rssKiB() - base_rss) / n;

    // Latency without load: messages spaced well beyond what one fan-out costs.
    ++phase;
    const int idle_msgs = 100;
    publish(*hub, probe, sent, phase, idle_msgs,
            std::max<std::chrono::microseconds>(2ms, n * 20us));
    Report idle = askReport(child, phase, static_cast<long long>(idle_msgs) * n);

    // Throughput: as fast as the clients take it.
    ++phase;
    const int msgs = static_cast<int>(std::max<long long>(deliveries / n, 1000));
    const int64_t first = publish(*hub, probe, sent, phase, msgs, 0us);
    Report load = askReport(child, phase, static_cast<long long>(msgs) * n);
    const double secs = static_cast<double>(load.last - first) / 1e9;

    std::printf("%8d %14.0f %10.1fus %10.1fus %10.1fus %10.1fus %13.1f KiB%s\n", n,
                static_cast<double>(load.delivered) / secs, load.p50 / 1e3, load.p99 / 1e3,
                idle.p50 / 1e3, idle.p99 / 1e3, kib_per_client,
                load.delivered < static_cast<long long>(msgs) * n ? "  (some lost)" : "");
    std::fflush(stdout);
    std::fclose(child.to);
    int status = 0;
    waitpid(child.pid, &status, 0);
    std::fclose(child.from);
    while (hub->ClientCount() > 1) std::this_thread::sleep_for(1ms);
  }
  cancel();
  loop.join();
  probe.drain.join();
  server.Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--clients") == 0) {
    return runClients(argv[2], std::atoi(argv[3]));
  }
  std::vector<int> sizes{1, 100, 1000};
  long long deliveries = 200000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--sizes") == 0) {
      sizes.clear();
      for (const auto& s : tamo::Split(argv[i + 1], ",")) sizes.push_back(std::stoi(s));
    } else if (std::strcmp(argv[i], "--deliveries") == 0) {
      deliveries = std::atoll(argv[i + 1]);
    }
  }
  return runBench(sizes, deliveries);
}
