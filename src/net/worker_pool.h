#pragma once

// Internal to the net module: the threads that run blocking handlers.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace tamo::net::detail {

// Threads that run tasks. A task does not wait for a busy worker while the pool
// is below its ceiling: when no idle worker is left for it, a new one starts.
// At the ceiling tasks wait in line. Workers idle for a while end. The pool owns
// its threads: Stop joins every one of them.
class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;
  // Starts a thread that runs `body`; throws std::system_error when it cannot.
  using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

  // `start` defaults to starting a std::thread.
  explicit WorkerPool(size_t max_threads, ThreadStarter start = {});
  ~WorkerPool();  // Stop
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `t`. False, with `t` left to the caller untouched and nothing queued,
  // when the pool is stopped or a thread was needed and could not be started.
  bool Submit(Task& t);

  // Lets every worker end once the queue is empty, and joins them.
  void Stop();

 private:
  void work(std::list<std::thread>::iterator self);
  void joinFinished(std::unique_lock<std::mutex>& lk);

  const size_t max_threads_;
  const ThreadStarter start_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<std::pair<uint64_t, Task>> tasks_;
  uint64_t next_id_ = 0;
  std::atomic<size_t> queued_{0};  // tasks_.size(), readable without the lock
  size_t spinning_ = 0;
  size_t idle_ = 0;
  std::list<std::thread> threads_;   // running workers
  std::list<std::thread> finished_;  // workers that ended, to join
  bool stop_ = false;
};

}  // namespace tamo::net::detail
