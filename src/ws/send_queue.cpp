#include "ws/send_queue.h"

#include <algorithm>

namespace tamo::ws {

void SendQueue::reserveLocked(size_t more) {
  if (size_ + more <= ring_.size()) return;
  // Grow, moving the messages to the front in order.
  size_t n = std::max<size_t>(4, ring_.size() * 2);
  while (n < size_ + more) n *= 2;
  std::vector<Bytes> bigger(std::min(capacity_, n));
  for (size_t i = 0; i < size_; ++i) bigger[i] = std::move(ring_[(first_ + i) % ring_.size()]);
  ring_.swap(bigger);
  first_ = 0;
}

bool SendQueue::TrySend(Bytes v) { return TrySendAll(std::span<const Bytes>(&v, 1)) == 1; }

size_t SendQueue::TrySendAll(std::span<const Bytes> vs) {
  bool wake = false, notify = false;
  size_t n = 0;
  {
    std::lock_guard lk(mu_);
    if (closed_) return 0;
    n = std::min(vs.size(), capacity_ - size_);
    if (n == 0) return 0;
    reserveLocked(n);
    for (size_t i = 0; i < n; ++i) ring_[(first_ + size_ + i) % ring_.size()] = vs[i];
    size_ += n;
    wake = armed_;
    armed_ = false;
    notify = receivers_ > 0;
  }
  if (notify) cv_.notify_one();
  if (wake && waker_) waker_();
  return n;
}

Bytes SendQueue::popLocked() {
  Bytes v = std::move(ring_[first_]);
  first_ = (first_ + 1) % ring_.size();
  --size_;
  return v;
}

std::optional<Bytes> SendQueue::TryReceive() {
  std::lock_guard lk(mu_);
  if (size_ == 0) return std::nullopt;
  return popLocked();
}

void SendQueue::TakeAll(std::vector<Bytes>& out) {
  std::lock_guard lk(mu_);
  while (size_ > 0) out.push_back(popLocked());
}

std::optional<Bytes> SendQueue::Receive() {
  std::unique_lock lk(mu_);
  ++receivers_;
  cv_.wait(lk, [&] { return closed_ || size_ > 0; });
  --receivers_;
  if (size_ == 0) return std::nullopt;
  return popLocked();
}

std::optional<Bytes> SendQueue::ReceiveFor(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lk(mu_);
  ++receivers_;
  cv_.wait_for(lk, timeout, [&] { return closed_ || size_ > 0; });
  --receivers_;
  if (size_ == 0) return std::nullopt;
  return popLocked();
}

void SendQueue::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    armed_ = false;
  }
  cv_.notify_all();
  if (waker_) waker_();
}

bool SendQueue::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

size_t SendQueue::Size() const {
  std::lock_guard lk(mu_);
  return size_;
}

bool SendQueue::ArmWaker() {
  std::lock_guard lk(mu_);
  if (closed_ || size_ > 0) return false;
  armed_ = true;
  return true;
}

}  // namespace tamo::ws
