#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tamo {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.WaitFor(10ms));
  EXPECT_FALSE(bg.Deadline());
}

TEST(Context, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancel] = Context::Background().WithCancel();
  auto [child, child_cancel] = parent.WithTimeout(1h);
  std::atomic<int> calls{0};
  auto reg = child.OnDone([&] { ++calls; });
  std::thread waiter([c = child] { c.Wait(); });
  cancel();
  waiter.join();
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err().Text(), "context canceled");
  EXPECT_TRUE(Is(child.Err(), ErrCanceled()));
  EXPECT_EQ(calls.load(), 1);
  cancel();
  child_cancel();
  EXPECT_EQ(calls.load(), 1) << "a context ends once";
  // A callback registered after the end runs at once.
  auto late = child.OnDone([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(Context, DeadlineEndsWithoutAnyoneAsking) {
  auto [ctx, cancel] = Context::Background().WithTimeout(30ms);
  std::atomic<bool> fired{false};
  auto reg = ctx.OnDone([&] { fired = true; });
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_TRUE(fired.load());
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded()));
  // A child never outlives its parent's deadline, and a child of an ended
  // context starts ended.
  auto [child, cc] = ctx.WithTimeout(1h);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded()));
  cancel();
  cc();
}

TEST(Context, DroppedCallbackDoesNotRun) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  bool ran = false;
  {
    auto reg = ctx.OnDone([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, CancelBeforeTheDeadlineLeavesTheWatcherSound) {
  // The watcher waits on the earliest deadline; cancelling that context removes
  // the entry it waits on.
  for (int i = 0; i < 20; ++i) {
    auto [ctx, cancel] = Context::Background().WithTimeout(1s);
    std::this_thread::sleep_for(2ms);
    cancel();
    EXPECT_TRUE(Is(ctx.Err(), ErrCanceled()));
  }
  auto [ctx, cancel] = Context::Background().WithTimeout(20ms);
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded()));
  cancel();
}

TEST(Context, ChildDeadlineIsTheEarlier) {
  auto [outer, c1] = Context::Background().WithTimeout(1s);
  auto [inner, c2] = outer.WithTimeout(1h);
  ASSERT_TRUE(inner.Deadline());
  EXPECT_EQ(*inner.Deadline(), *outer.Deadline());
  c2();
  EXPECT_TRUE(inner.Done());
  EXPECT_FALSE(outer.Done()) << "cancelling a child leaves the parent running";
  c1();
}

}  // namespace
}  // namespace tamo
