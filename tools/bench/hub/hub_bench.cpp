// The hub's broadcast fan-out to WebSocket clients on loopback, and what idle
// clients cost it. The hub and its HTTP server run in this process; the clients
// run in child processes (this program started with --clients), so that this
// process's resident memory and thread count show the server's own costs.
//
//   hub_bench [--mode paced|flood|idle] [--sizes 1,100,1000] [--messages M]
//             [--deliveries D] [--procs P] [--io-threads T]
//
// paced: per size, 100 spaced messages (idle latency), then D deliveries
//        published as fast as the clients take them without any being dropped.
// flood: per size, M messages published as fast as the broadcast queue takes
//        them, as ../shared/bench/gohub does; delivered/s, share delivered,
//        latency percentiles.
// idle:  per size, the server's threads and resident memory per joined client.

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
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

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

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

// Bytes the allocator has handed out and not had back, over all its arenas.
size_t heapBytes() {
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

long threadCount() {
  long n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Latencies in buckets 2 % wide: bucket b holds [1.02^b, 1.02^(b+1)) ns.
constexpr size_t kBuckets = 1400;
size_t bucketOf(int64_t ns) {
  if (ns < 1) return 0;
  return std::min(kBuckets - 1,
                  static_cast<size_t>(std::log(static_cast<double>(ns)) / std::log(1.02)));
}
double bucketNs(size_t b) { return std::pow(1.02, static_cast<double>(b) + 0.5); }

// ---- client side (child process) -------------------------------------------

constexpr int kPhases = 16;

// What one client I/O thread has received. Each thread writes only its own
// tallies (relaxed loads and stores, no read-modify-write shared with another
// thread), so counting costs the clients next to nothing; a report sums them.
struct Tally {
  struct Phase {
    std::atomic<int64_t> count{0};
    std::atomic<int64_t> last_ns{0};
    std::array<std::atomic<uint32_t>, kBuckets> hist{};
  };
  Phase phases[kPhases];
  std::atomic<int64_t> last_any_ns{0};

  static void bump(std::atomic<int64_t>& a, int64_t by) {
    a.store(a.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
  }
};

std::mutex tallies_mu;
std::vector<std::unique_ptr<Tally>> tallies;

Tally& myTally() {
  thread_local Tally* mine = [] {
    std::lock_guard lk(tallies_mu);
    tallies.push_back(std::make_unique<Tally>());
    return tallies.back().get();
  }();
  return *mine;
}

int64_t receivedIn(int phase) {
  std::lock_guard lk(tallies_mu);
  int64_t n = 0;
  for (auto& t : tallies) n += t->phases[phase].count.load(std::memory_order_relaxed);
  return n;
}

// The data of each message is "p<phase> t<send time in ns>".
boost::asio::awaitable<void> readLoop(std::shared_ptr<tamo::net::WebSocketConn> conn) {
  constexpr std::string_view kMark = "\"data\":\"p";
  for (;;) {
    auto m = co_await conn->AsyncReadMessage();
    if (!m) co_return;
    const int64_t recv = nowNs();
    Tally& t = myTally();
    const char* end = m->data.data() + m->data.size();
    std::string_view data = m->data;
    int last_phase = -1;
    int64_t run = 0;  // messages of last_phase not yet counted
    for (size_t pos = 0; (pos = data.find(kMark, pos)) != std::string_view::npos;) {
      pos += kMark.size();
      int phase = -1;
      int64_t sent = 0;
      auto r = std::from_chars(data.data() + pos, end, phase);
      if (r.ec != std::errc() || r.ptr + 2 > end || r.ptr[0] != ' ' || r.ptr[1] != 't') continue;
      if (std::from_chars(r.ptr + 2, end, sent).ec != std::errc()) continue;
      if (phase < 0 || phase >= kPhases) continue;
      auto& h = t.phases[phase].hist[bucketOf(recv - sent)];
      h.store(h.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      if (phase != last_phase && last_phase >= 0) {
        Tally::bump(t.phases[last_phase].count, run);
        t.phases[last_phase].last_ns.store(recv, std::memory_order_relaxed);
        run = 0;
      }
      last_phase = phase;
      ++run;
    }
    if (last_phase >= 0) {
      auto& ph = t.phases[last_phase];
      Tally::bump(ph.count, run);
      ph.last_ns.store(recv, std::memory_order_relaxed);
    }
    t.last_any_ns.store(recv, std::memory_order_relaxed);
  }
}

int runClients(const std::string& addr, int n) {
  std::vector<std::shared_ptr<tamo::net::WebSocketConn>> conns;
  for (int i = 0; i < n; ++i) {
    auto c = tamo::net::DialWebSocket(Context::Background(), "ws://" + addr + "/ws");
    if (!c) {
      std::fprintf(stderr, "dial: %s\n", c.error().Text().c_str());
      return 1;
    }
    conns.push_back(*c);
    boost::asio::co_spawn((*c)->GetExecutor(), readLoop(*c), boost::asio::detached);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char line[128];
  while (std::fgets(line, sizeof line, stdin)) {
    int phase = 0;
    long long expected = 0;
    if (std::sscanf(line, "report %d %lld", &phase, &expected) != 2) break;
    if (phase < 0 || phase >= kPhases) break;
    auto lastAny = [] {
      std::lock_guard lk(tallies_mu);
      int64_t last = 0;
      for (auto& t : tallies) last = std::max(last, t->last_any_ns.load(std::memory_order_relaxed));
      return last;
    };
    // Until all arrived, or nothing has arrived for 500 ms.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (receivedIn(phase) < expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
      const int64_t last = lastAny();
      if (receivedIn(phase) > 0 && last > 0 && nowNs() - last > 500'000'000) break;
    }
    int64_t last = 0;
    std::vector<uint64_t> hist(kBuckets);
    {
      std::lock_guard lk(tallies_mu);
      for (auto& t : tallies) {
        auto& ph = t->phases[phase];
        last = std::max(last, ph.last_ns.load(std::memory_order_relaxed));
        for (size_t b = 0; b < kBuckets; ++b) hist[b] += ph.hist[b].load(std::memory_order_relaxed);
      }
    }
    std::printf("%" PRId64 " %" PRId64, receivedIn(phase), last);
    for (size_t b = 0; b < kBuckets; ++b) {
      if (hist[b]) std::printf(" %zu:%" PRIu64, b, hist[b]);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  for (auto& c : conns) (void)c->Close();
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
  // Close-on-exec, so that no child holds another one's pipes open.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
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

// Clients spread over several processes, so that the client side (two I/O
// threads per process) keeps up with the server.
struct Clients {
  std::vector<Child> children;
  Clients(const std::string& addr, int n, int procs) {
    procs = std::max(1, std::min(procs, n));
    for (int i = 0; i < procs; ++i) {
      children.push_back(spawnClients(addr, n / procs + (i < n % procs ? 1 : 0)));
    }
    char line[64];
    for (auto& c : children) {
      if (!std::fgets(line, sizeof line, c.from)) std::abort();
    }
  }
  ~Clients() {
    for (auto& c : children) {
      std::fclose(c.to);
      waitpid(c.pid, nullptr, 0);
      std::fclose(c.from);
    }
  }

  struct Report {
    long long delivered = 0;
    int64_t last = 0;
    double p50 = 0, p99 = 0;
  };
  Report report(int phase, long long expected) {
    for (auto& c : children) {
      std::fprintf(c.to, "report %d %lld\n", phase, expected);
      std::fflush(c.to);
    }
    Report r;
    std::vector<uint64_t> hist(kBuckets);
    for (auto& c : children) {
      char* line = nullptr;
      size_t cap = 0;
      if (getline(&line, &cap, c.from) < 0) std::abort();
      char* p = line;
      r.delivered += std::strtoll(p, &p, 10);
      r.last = std::max<int64_t>(r.last, std::strtoll(p, &p, 10));
      while (*p == ' ') {
        size_t b = std::strtoul(p + 1, &p, 10);
        hist[std::min(b, kBuckets - 1)] += std::strtoul(p + 1, &p, 10);
      }
      free(line);
    }
    auto pct = [&](double q) {
      const auto want = static_cast<uint64_t>(q * static_cast<double>(r.delivered));
      uint64_t seen = 0;
      for (size_t b = 0; b < kBuckets; ++b) {
        seen += hist[b];
        if (seen > want) return bucketNs(b);
      }
      return 0.0;
    };
    r.p50 = pct(0.50);
    r.p99 = pct(0.99);
    return r;
  }
};

// An in-process client that only counts what the hub loop has fanned out, so
// that the paced publisher knows how much still waits in the broadcast queue.
struct Probe {
  std::shared_ptr<tamo::ws::Client> client;
  std::atomic<long long> fanned{0};
  std::thread drain;
};

tamo::ws::Message stamped(int phase) {
  tamo::ws::Message m;
  m.Type = "event";
  m.Data = tamo::json::Value("p" + std::to_string(phase) + " t" + std::to_string(nowNs()));
  return m;
}

// Paced: the publisher holds back while the broadcast queue or any client's
// queue is a quarter full, so that no client is dropped.
int64_t publishPaced(tamo::ws::Hub& hub, Probe& probe, long long& sent, int phase, int count,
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
    while (hub.Broadcast(stamped(phase))) std::this_thread::sleep_for(20us);
    ++sent;
    if (gap.count() > 0) std::this_thread::sleep_for(gap);
  }
  return first;
}

struct Options {
  std::string mode = "paced";
  std::vector<int> sizes{1, 100, 1000};
  long long deliveries = 200000;
  int messages = 1000;
  int procs = 4;
  size_t io_threads = tamo::net::ServerOptions{}.io_threads;
};

int runBench(const Options& o) {
  auto hub = tamo::ws::NewHub();
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread loop([&, ctx = ctx] {
    pthread_setname_np(pthread_self(), "hub-loop");
    hub->Run(ctx);
  });
  tamo::net::ServerOptions so;
  so.io_threads = o.io_threads;
  tamo::net::HttpServer server(so);
  server.Handle("/ws", hub->Handler());
  if (auto err = server.Listen("127.0.0.1:0")) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  // The paced mode watches the fan-out through an in-process client of its
  // own; the other modes measure the network clients alone, as the twin does.
  Probe probe;
  const int probes = o.mode == "paced" ? 1 : 0;
  if (probes) {
    probe.client = std::make_shared<tamo::ws::Client>(hub, nullptr);
    if (hub->Register(probe.client)) return 1;
    probe.drain = std::thread([&] {
      while (probe.client->Queue().Receive()) ++probe.fanned;
    });
  }
  auto settle = [&](int joined) {
    while (hub->ClientCount() != joined + probes) std::this_thread::sleep_for(1ms);
  };
  // A first connection settles one-time costs (I/O threads, allocator arenas)
  // that would otherwise be counted against the first size.
  {
    Clients warm(server.Addr(), 1, 1);
    settle(1);
  }
  settle(0);

  const std::string io_threads = o.io_threads ? std::to_string(o.io_threads) : "the default";
  std::printf("mode %s, server I/O threads %s, client processes %d\n", o.mode.c_str(),
              io_threads.c_str(), o.procs);
  if (o.mode == "paced") {
    std::printf("%8s %14s %12s %12s %12s %12s\n", "clients", "deliveries/s", "p50 load", "p99 load",
                "p50 idle", "p99 idle");
  } else if (o.mode == "flood") {
    std::printf("%8s %9s %12s %10s %12s %12s %11s %11s\n", "clients", "messages", "delivered/s",
                "share", "p50", "p99", "elapsed", "published");
  } else {
    std::printf("%8s %16s %16s %16s %18s %18s\n", "clients", "threads before", "after joining",
                "32 s later", "RSS per client", "heap per client");
  }
  long long sent = 0;
  int phase = 0;
  for (int n : o.sizes) {
    const long base_rss = rssKiB();
    const size_t base_heap = heapBytes();
    const long base_threads = threadCount();
    {
      Clients clients(server.Addr(), n, o.procs);
      settle(n);
      if (o.mode == "idle") {
        std::this_thread::sleep_for(2s);
        const long burst_threads = threadCount();
        const double kib = static_cast<double>(rssKiB() - base_rss) / n;
        const double heap_kib =
            (static_cast<double>(heapBytes()) - static_cast<double>(base_heap)) / 1024.0 / n;
        // Workers started for the burst of handshakes retire after 30 s idle.
        std::this_thread::sleep_for(32s);
        std::printf("%8d %16ld %16ld %16ld %14.2f KiB %14.2f KiB\n", n, base_threads, burst_threads,
                    threadCount(), kib, heap_kib);
      } else if (o.mode == "flood") {
        ++phase;
        const int64_t first = nowNs();
        for (int i = 0; i < o.messages; ++i) {
          while (hub->Broadcast(stamped(phase))) std::this_thread::sleep_for(50us);
        }
        const double publish_secs = static_cast<double>(nowNs() - first) / 1e9;
        const long long expected = static_cast<long long>(o.messages) * n;
        auto r = clients.report(phase, expected);
        const double secs = static_cast<double>(r.last - first) / 1e9;
        std::printf("%8d %9d %12.0f %9.1f%% %10.2fms %10.2fms %10.3fs %10.3fs\n", n, o.messages,
                    static_cast<double>(r.delivered) / secs,
                    100.0 * static_cast<double>(r.delivered) / static_cast<double>(expected),
                    r.p50 / 1e6, r.p99 / 1e6, secs, publish_secs);
      } else {
        ++phase;
        const int idle_msgs = 100;
        publishPaced(*hub, probe, sent, phase, idle_msgs,
                     std::max<std::chrono::microseconds>(2ms, n * 20us));
        auto idle = clients.report(phase, static_cast<long long>(idle_msgs) * n);
        ++phase;
        const int msgs = static_cast<int>(std::max<long long>(o.deliveries / n, 1000));
        const int64_t first = publishPaced(*hub, probe, sent, phase, msgs, 0us);
        auto load = clients.report(phase, static_cast<long long>(msgs) * n);
        const double secs = static_cast<double>(load.last - first) / 1e9;
        std::printf("%8d %14.0f %10.2fms %10.2fms %10.2fms %10.2fms%s\n", n,
                    static_cast<double>(load.delivered) / secs, load.p50 / 1e6, load.p99 / 1e6,
                    idle.p50 / 1e6, idle.p99 / 1e6,
                    load.delivered < static_cast<long long>(msgs) * n ? "  (some lost)" : "");
      }
      std::fflush(stdout);
    }
    settle(0);  // the clients' processes have gone
  }
  cancel();
  loop.join();
  if (probe.drain.joinable()) probe.drain.join();
  server.Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--clients") == 0) {
    return runClients(argv[2], std::atoi(argv[3]));
  }
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--mode") {
      o.mode = v;
    } else if (k == "--sizes") {
      o.sizes.clear();
      for (const auto& s : tamo::Split(v, ",")) o.sizes.push_back(std::stoi(s));
    } else if (k == "--deliveries") {
      o.deliveries = std::atoll(v);
    } else if (k == "--messages") {
      o.messages = std::atoi(v);
    } else if (k == "--procs") {
      o.procs = std::atoi(v);
    } else if (k == "--io-threads") {
      o.io_threads = static_cast<size_t>(std::atoi(v));
    }
  }
  return runBench(o);
}
