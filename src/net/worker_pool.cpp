#include "net/worker_pool.h"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace tamo::net::detail {
namespace {

// Workers that found nothing to do for this long end.
constexpr auto kWorkerIdle = std::chrono::seconds(30);
constexpr auto kWorkerSpin = std::chrono::microseconds(50);

}  // namespace

WorkerPool::WorkerPool(size_t max_threads, ThreadStarter start)
    : max_threads_(std::max<size_t>(1, max_threads)),
      start_(start ? std::move(start)
                   : [](std::function<void()> body) { return std::thread(std::move(body)); }) {}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Submit(Task& t) {
  std::unique_lock lk(mu_);
  joinFinished(lk);
  if (stop_) return false;
  uint64_t id = next_id_++;
  tasks_.emplace_back(id, std::move(t));
  queued_.store(tasks_.size(), std::memory_order_release);
  if (spinning_ + idle_ >= tasks_.size() || threads_.size() >= max_threads_) {
    // A spinning worker takes the task without being woken.
    if (tasks_.size() > spinning_) cv_.notify_one();
    return true;
  }
  threads_.emplace_front();
  auto self = threads_.begin();
  try {
    *self = start_([this, self] { work(self); });
  } catch (const std::system_error&) {
    threads_.erase(self);
    // Take the task back unless a worker already has it.
    auto it = std::find_if(tasks_.begin(), tasks_.end(), [&](auto& e) { return e.first == id; });
    if (it == tasks_.end()) return true;
    t = std::move(it->second);
    tasks_.erase(it);
    queued_.store(tasks_.size(), std::memory_order_release);
    done_cv_.notify_all();
    return false;
  }
  return true;
}

void WorkerPool::Stop() {
  std::unique_lock lk(mu_);
  stop_ = true;
  cv_.notify_all();
  done_cv_.wait(lk, [&] { return threads_.empty(); });
  joinFinished(lk);
}

void WorkerPool::joinFinished(std::unique_lock<std::mutex>& lk) {
  while (!finished_.empty()) {
    std::list<std::thread> done;
    done.swap(finished_);
    lk.unlock();
    for (auto& th : done) th.join();
    lk.lock();
  }
}

void WorkerPool::work(std::list<std::thread>::iterator self) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (!tasks_.empty()) {
      Task t = std::move(tasks_.front().second);
      tasks_.pop_front();
      queued_.store(tasks_.size(), std::memory_order_relaxed);
      lk.unlock();
      t();
      t = nullptr;
      lk.lock();
      continue;
    }
    if (stop_) break;
    // Under steady load the next task comes within microseconds: look for it
    // briefly before paying for a sleep and a wake-up.
    ++spinning_;
    lk.unlock();
    auto spin_until = std::chrono::steady_clock::now() + kWorkerSpin;
    while (queued_.load(std::memory_order_acquire) == 0 &&
           std::chrono::steady_clock::now() < spin_until) {
      std::this_thread::yield();
    }
    lk.lock();
    --spinning_;
    if (!tasks_.empty() || stop_) continue;
    ++idle_;
    bool woken = cv_.wait_for(lk, kWorkerIdle, [&] { return !tasks_.empty() || stop_; });
    --idle_;
    if (!woken) break;
  }
  // Hand this thread's handle to whoever joins next.
  finished_.splice(finished_.begin(), threads_, self);
  done_cv_.notify_all();
}

}  // namespace tamo::net::detail
