#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace tamo {

// A bounded multi-producer multi-consumer queue (Go's buffered channel).
// TrySend never waits; Close lets receivers drain what is queued, then they get
// nullopt. Any thread may call any operation.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // Puts `v` without waiting; false when full or closed.
  bool TrySend(T v) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || q_.size() >= capacity_) return false;
      q_.push_back(std::move(v));
    }
    cv_.notify_one();
    return true;
  }
  // Waits for room; false when closed.
  bool Send(T v) {
    std::unique_lock lk(mu_);
    room_.wait(lk, [&] { return closed_ || q_.size() < capacity_; });
    if (closed_) return false;
    q_.push_back(std::move(v));
    lk.unlock();
    cv_.notify_one();
    return true;
  }
  // Waits for an item; nullopt once closed and drained.
  std::optional<T> Receive() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !q_.empty(); });
    return PopLocked(lk);
  }
  // As Receive, but gives up after `timeout` (nullopt; check Closed()).
  std::optional<T> ReceiveFor(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return closed_ || !q_.empty(); });
    return PopLocked(lk);
  }
  // Takes an item if one is waiting.
  std::optional<T> TryReceive() {
    std::unique_lock lk(mu_);
    return PopLocked(lk);
  }
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    room_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  std::optional<T> PopLocked(std::unique_lock<std::mutex>& lk) {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    lk.unlock();
    room_.notify_one();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_, room_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace tamo
