#include "net/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <system_error>

namespace tamo::net::detail {
namespace {

using namespace std::chrono_literals;

// Starts the first `allowed` threads, then fails as pthread_create does when
// the system is out of threads.
WorkerPool::ThreadStarter startingAtMost(int allowed, std::atomic<int>& tries) {
  return [allowed, &tries](std::function<void()> body) {
    if (++tries > allowed) throw std::system_error(EAGAIN, std::generic_category());
    return std::thread(std::move(body));
  };
}

// A task the pool could not start a thread for comes back untouched, nothing of
// it stays queued, and Stop does not wait for a worker that never began; with
// a worker busy, the first still finishes its task.
TEST(WorkerPoolTest, ATaskWithoutAThreadComesBackAndNothingWaitsForIt) {
  for (int allowed : {0, 1}) {
    SCOPED_TRACE(allowed);
    std::atomic<int> tries{0};
    WorkerPool pool(4, startingAtMost(allowed, tries));
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> busy_done{false};
    if (allowed == 1) {
      WorkerPool::Task busy = [&] {
        entered.set_value();
        released.wait();
        busy_done = true;
      };
      ASSERT_TRUE(pool.Submit(busy));
      entered.get_future().wait();
    }
    std::atomic<int> ran{0};
    WorkerPool::Task refused = [&] { ++ran; };
    EXPECT_FALSE(pool.Submit(refused));
    EXPECT_EQ(tries, allowed + 1);
    ASSERT_TRUE(refused != nullptr);
    release.set_value();
    pool.Stop();
    EXPECT_EQ(ran, 0);  // no worker ever saw it
    EXPECT_EQ(busy_done, allowed == 1);
    refused();  // still the caller's to run
    EXPECT_EQ(ran, 1);
    WorkerPool::Task late = [] {};
    EXPECT_FALSE(pool.Submit(late));
  }
}

}  // namespace
}  // namespace tamo::net::detail
