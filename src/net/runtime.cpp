// The I/O runtime: an io_context and the threads that run it.

#include <pthread.h>
#include <algorithm>
#include <chrono>
#include <mutex>

#include "net/websocket_detail.h"

namespace tamo::net::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The runtime whose thread this is, if any.
thread_local const Runtime* tl_runtime = nullptr;

// How long an I/O thread keeps looking for more work before it sleeps.
constexpr auto kSpin = std::chrono::microseconds(50);

// Runs io until it is stopped. After each burst of completions the thread polls
// for a little while before it blocks: the next request of a busy connection
// usually arrives within microseconds, and waking a sleeping thread (an idle
// CPU, on a virtual machine a descheduled one) costs far more than that.
void RunSpinning(asio::io_context& io) {
  using clock = std::chrono::steady_clock;
  while (!io.stopped()) {
    if (io.poll() > 0) continue;
    auto until = clock::now() + kSpin;
    size_t ran = 0;
    while (ran == 0 && clock::now() < until && !io.stopped()) ran = io.poll();
    if (ran == 0) io.run_one();
  }
}

}  // namespace

std::shared_ptr<Runtime> Runtime::Make(size_t threads) {
  auto* rt = new Runtime();
  threads = std::max<size_t>(threads, 1);
  for (size_t i = 0; i < threads; ++i) rt->contexts_.push_back(std::make_unique<Context>());
  for (size_t i = 0; i < threads; ++i) {
    rt->threads_.emplace_back([rt, &io = rt->contexts_[i]->io] {
      tl_runtime = rt;
      pthread_setname_np(pthread_self(), "net-io");
      for (;;) {
        try {
          RunSpinning(io);
          return;
        } catch (...) {
          // A throwing completion handler must not take the I/O thread down.
        }
      }
    });
  }
  return std::shared_ptr<Runtime>(rt, [](Runtime* r) {
    // A thread cannot join itself: hand the teardown to another one.
    if (r->OnIoThread()) {
      std::thread([r] { delete r; }).detach();
    } else {
      delete r;
    }
  });
}

Runtime::~Runtime() {
  for (auto& c : contexts_) {
    c->work.reset();
    c->io.stop();
  }
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

asio::io_context& Runtime::Io() {
  return contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()]->io;
}

bool Runtime::OnIoThread() const { return tl_runtime == this; }

std::shared_ptr<Runtime> ClientRuntime() {
  static std::mutex mu;
  static std::weak_ptr<Runtime> current;
  std::lock_guard lk(mu);
  if (auto rt = current.lock()) return rt;
  auto rt = Runtime::Make(2);
  current = rt;
  return rt;
}

std::string EndpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  std::string port = std::to_string(ep.port());
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) {
      return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string() + ":" + port;
    }
    return "[" + a.to_string() + "]:" + port;
  }
  return a.to_string() + ":" + port;
}

}  // namespace tamo::net::detail
