#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "net/websocket_detail.h"

namespace tamo::net::detail {
namespace {

using namespace std::chrono_literals;

// A runtime whose last reference goes on one of its own threads is torn down
// on another, and that teardown has an owner: waiting for it returns only
// once the runtime's threads have finished.
TEST(RuntimeTest, ALastReferenceDroppedOnItsOwnThreadIsTornDownAndWaitedFor) {
  std::weak_ptr<int> alive;
  std::promise<void> posted, dropped;
  {
    auto rt = Runtime::Make(2);
    auto token = std::make_shared<int>(0);
    alive = token;
    auto& io = rt->Io();
    boost::asio::post(io,
                      [rt = std::move(rt), token = std::move(token), &posted, &dropped]() mutable {
                        // Not before the post has returned: it still touches the context.
                        posted.get_future().wait();
                        EXPECT_TRUE(rt->OnIoThread());
                        rt.reset();
                        dropped.set_value();
                        // The handler, and `token` with it, outlive the hand-off by a while.
                        std::this_thread::sleep_for(200ms);
                      });
    posted.set_value();
  }
  ASSERT_EQ(dropped.get_future().wait_for(10s), std::future_status::ready);
  JoinTeardowns();
  EXPECT_TRUE(alive.expired());
}

}  // namespace
}  // namespace tamo::net::detail
