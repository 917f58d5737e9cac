#include "agent/jobrunner/webhook/debouncer.h"

namespace tamo::jobrunner::webhook {

Debouncer::Debouncer(std::chrono::milliseconds window, Run run)
    : window_(window), run_(std::move(run)), thread_([this] { loop(); }) {}

Debouncer::~Debouncer() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Debouncer::Notify(const std::string& key) {
  std::lock_guard lock(mu_);
  // A key already waiting keeps its time: a steady stream of deliveries cannot
  // put its run off for ever.
  if (due_.emplace(key, Clock::now() + window_).second) cv_.notify_all();
}

void Debouncer::loop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (due_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto next = due_.begin();
    for (auto it = due_.begin(); it != due_.end(); ++it) {
      if (it->second < next->second) next = it;
    }
    if (Clock::now() < next->second) {
      cv_.wait_until(lock, next->second);
      continue;
    }
    std::string key = next->first;
    due_.erase(next);
    lock.unlock();
    run_(key);
    lock.lock();
  }
}

}  // namespace tamo::jobrunner::webhook
