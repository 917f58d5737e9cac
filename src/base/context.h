#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace tamo {

// Cancellation and deadline carried through blocking calls, as Go's context.
// A Context is a cheap, copyable handle; all copies share one state. Any thread
// may cancel or query it.
class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CancelFunc = std::function<void()>;

  // A context that is never cancelled.
  static Context Background();

  // A child cancelled by the returned function or when this one ends.
  std::pair<Context, CancelFunc> WithCancel() const;
  // A child that also ends at the deadline (with "context deadline exceeded").
  std::pair<Context, CancelFunc> WithDeadline(Clock::time_point deadline) const;
  std::pair<Context, CancelFunc> WithTimeout(Clock::duration timeout) const;

  // True once cancelled or past the deadline.
  bool Done() const;
  // Success while running; then "context canceled" or "context deadline exceeded".
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends (returns true) or `timeout` passes (false).
  bool WaitFor(Clock::duration timeout) const;
  // Blocks until the context ends.
  void Wait() const;

  // Runs `fn` once when the context ends (at once, on this thread, if it already
  // has). The callback runs on the thread that cancels, so keep it short and
  // non-blocking. Dropping the returned handle unregisters it.
  [[nodiscard]] std::shared_ptr<void> OnDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// The two context errors, for Is().
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

}  // namespace tamo
