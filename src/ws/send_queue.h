#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "ws/message.h"

namespace tamo::ws {

// A client's queue of encoded messages: bounded, filled without waiting from
// any thread, closed with drain. Its consumer is either the client's writer, a
// coroutine that asks to be woken (ArmWaker) instead of blocking a thread, or,
// for a client fed in-process, any thread using the blocking Receive calls.
// Storage grows with use, so an idle client's queue holds no buffer.
class SendQueue {
 public:
  explicit SendQueue(size_t capacity) : capacity_(capacity) {}

  // Puts `v` without waiting; false when full or closed.
  bool TrySend(Bytes v);
  // Puts as many of `vs` as there is room for, in order, without waiting, and
  // returns how many that was (0 when closed).
  size_t TrySendAll(std::span<const Bytes> vs);
  // Takes a message if one is waiting.
  std::optional<Bytes> TryReceive();
  // Appends every waiting message to `out`, oldest first.
  void TakeAll(std::vector<Bytes>& out);
  // Wait for a message; nullopt once closed and drained (or, for ReceiveFor,
  // when `timeout` passes first).
  std::optional<Bytes> Receive();
  std::optional<Bytes> ReceiveFor(std::chrono::steady_clock::duration timeout);

  // Accepts nothing more; what is queued can still be taken.
  void Close();
  bool Closed() const;
  size_t Size() const;
  size_t Capacity() const { return capacity_; }

  // The function that wakes the consumer; it is called, on the producer's
  // thread and without waiting, after the first put that follows ArmWaker and
  // after Close. Set it before the queue is shared.
  void SetWaker(std::function<void()> fn) { waker_ = std::move(fn); }
  // Asks for a wake-up at the next put. False, and nothing armed, when a
  // message is already waiting or the queue is closed.
  bool ArmWaker();

 private:
  Bytes popLocked();
  // Makes room in ring_ for `more` messages beyond size_.
  void reserveLocked(size_t more);

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // A ring of ring_.size() slots holding size_ messages from first_.
  std::vector<Bytes> ring_;
  size_t first_ = 0, size_ = 0;
  bool closed_ = false;
  bool armed_ = false;
  size_t receivers_ = 0;  // threads blocked in Receive / ReceiveFor
  std::function<void()> waker_;
};

}  // namespace tamo::ws
