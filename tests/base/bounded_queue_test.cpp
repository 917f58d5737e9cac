#include "base/bounded_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace tamo {
namespace {

TEST(BoundedQueue, TrySendNeverWaitsAndCloseDrains) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TrySend(1));
  EXPECT_TRUE(q.TrySend(2));
  EXPECT_FALSE(q.TrySend(3)) << "full";
  q.Close();
  EXPECT_FALSE(q.TrySend(4)) << "closed";
  EXPECT_EQ(q.Receive(), 1);
  EXPECT_EQ(q.Receive(), 2);
  EXPECT_EQ(q.Receive(), std::nullopt);
}

TEST(BoundedQueue, ProducersAndConsumerAcrossThreads) {
  BoundedQueue<int> q(4);
  long long sum = 0;
  std::thread consumer([&] {
    while (auto v = q.Receive()) sum += *v;
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([&] {
      for (int i = 1; i <= 1000; ++i) ASSERT_TRUE(q.Send(i));
    });
  for (auto& t : producers) t.join();
  q.Close();
  consumer.join();
  EXPECT_EQ(sum, 4 * 500500);
}

}  // namespace
}  // namespace tamo
