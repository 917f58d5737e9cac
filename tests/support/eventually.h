#pragma once

#include <chrono>
#include <thread>

namespace tamo::testing {

// Polls `pred` every 50 ms until it holds; false after `timeout`.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

}  // namespace tamo::testing
