#pragma once

#include <memory>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace tamo::system {

// Turns termination signals into the cancellation of a context, as Go's
// signal.NotifyContext: the first signal cancels the context, later ones are
// absorbed (the process is not ended) until Release. One may be active at a time.
class SignalContext {
 public:
  // Starts catching `signals` (SIGINT and SIGTERM by default). The context is a
  // child of `parent`. Fails when another SignalContext is active.
  static Result<std::unique_ptr<SignalContext>> Notify(const Context& parent,
                                                       std::vector<int> signals = {});
  ~SignalContext();  // releases
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const Context& Ctx() const;
  // The first signal caught, or 0.
  int Caught() const;
  // Restores the signals' earlier effect (by default: ending the process) and
  // cancels the context. Idempotent; any thread.
  void Release();

  struct Impl;

 private:
  explicit SignalContext(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tamo::system
