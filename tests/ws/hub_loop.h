#pragma once

// The fixture of the hub's tests: a hub whose loop runs on its own thread
// until the test stops it or ends.

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "base/context.h"
#include "ws/hub.h"

namespace tamo::ws {

class HubLoopTest : public ::testing::Test {
 protected:
  void start(HubConfig cfg = {}) {
    hub_ = NewHubWithConfig(std::move(cfg));
    auto [ctx, cancel] = Context::Background().WithCancel();
    cancel_ = cancel;
    loop_ = std::thread([hub = hub_, ctx] { hub->Run(ctx); });
  }
  void stopLoop() {
    if (cancel_) cancel_();
    if (loop_.joinable()) loop_.join();
  }
  void TearDown() override { stopLoop(); }

  std::shared_ptr<Hub> hub_;
  Context::CancelFunc cancel_;
  std::thread loop_;
};

}  // namespace tamo::ws
