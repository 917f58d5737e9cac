#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tamo {

// A limit on how many tasks run at once that can be lowered while they run:
// Halve() lets the tasks already started finish and starts new ones only while
// fewer than the new limit are running. Any thread may call any operation.
class InFlightLimit {
 public:
  explicit InFlightLimit(size_t limit) : limit_(std::max<size_t>(limit, 1)) {}

  size_t Limit() const {
    std::lock_guard lk(mu_);
    return limit_;
  }
  // Waits for a free slot and takes it.
  void Acquire() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return running_ < limit_; });
    ++running_;
  }
  void Release() {
    {
      std::lock_guard lk(mu_);
      --running_;
    }
    cv_.notify_all();
  }
  // Halves the limit, never below one.
  void Halve() {
    std::lock_guard lk(mu_);
    limit_ = std::max<size_t>(limit_ / 2, 1);
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t limit_;
  size_t running_ = 0;
};

// Runs task(0) .. task(count - 1) on up to limit.Limit() threads of its own, each
// task holding a slot of `limit` while it runs, and returns once all have run and
// the threads are joined. Tasks start in index order. `before` runs (on the
// task's thread) ahead of taking each slot, so a caller can lower the limit in
// reaction to what finished tasks saw. The first exception a task throws is
// rethrown here once every thread is joined; the tasks not started by then are
// skipped.
inline void ForEachBounded(size_t count, InFlightLimit& limit,
                           const std::function<void(size_t)>& task,
                           const std::function<void()>& before = {}) {
  if (count == 0) return;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  std::mutex error_mu;
  auto work = [&] {
    for (;;) {
      if (before) before();
      limit.Acquire();
      const size_t i = next.fetch_add(1);
      if (i >= count || failed.load()) {
        limit.Release();
        return;
      }
      try {
        task(i);
      } catch (...) {
        std::lock_guard lk(error_mu);
        if (!error) error = std::current_exception();
        failed.store(true);
      }
      limit.Release();
    }
  };
  const size_t threads = std::min(count, limit.Limit());
  {
    std::vector<std::jthread> pool;
    pool.reserve(threads);
    for (size_t t = 0; t < threads; ++t) pool.emplace_back(work);
  }  // joined here
  if (error) std::rethrow_exception(error);
}

}  // namespace tamo
