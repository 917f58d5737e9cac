#include "system/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tamo::system {
namespace {

using namespace std::chrono_literals;

void (*currentHandler(int sig))(int) {
  struct sigaction sa = {};
  sigaction(sig, nullptr, &sa);
  return sa.sa_handler;
}

TEST(SignalContext, FirstSignalCancelsLaterOnesAreAbsorbedReleaseRestores) {
  auto sc = SignalContext::Notify(Context::Background());
  ASSERT_TRUE(sc.has_value()) << sc.error().Text();
  const Context& ctx = (*sc)->Ctx();
  EXPECT_FALSE(ctx.Done());

  raise(SIGTERM);
  ASSERT_TRUE(ctx.WaitFor(5s));
  EXPECT_TRUE(Is(ctx.Err(), ErrCanceled()));
  EXPECT_EQ((*sc)->Caught(), SIGTERM);

  // Still caught: had the default come back, the test process would be gone.
  raise(SIGINT);
  raise(SIGTERM);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ((*sc)->Caught(), SIGTERM);

  (*sc)->Release();
  (*sc)->Release();
  EXPECT_EQ(currentHandler(SIGTERM), SIG_DFL);
  EXPECT_EQ(currentHandler(SIGINT), SIG_DFL);
}

TEST(SignalContext, OneAtATimeAndReusableAfterRelease) {
  auto first = SignalContext::Notify(Context::Background());
  ASSERT_TRUE(first.has_value());
  auto second = SignalContext::Notify(Context::Background());
  EXPECT_FALSE(second.has_value());
  first->reset();  // destruction releases
  auto third = SignalContext::Notify(Context::Background());
  ASSERT_TRUE(third.has_value());
  // Releasing cancels the context, as Go's stop function does.
  (*third)->Release();
  EXPECT_TRUE((*third)->Ctx().Done());
  EXPECT_EQ((*third)->Caught(), 0);
}

TEST(SignalContext, ParentCancellationReachesTheContext) {
  auto [parent, cancel] = Context::Background().WithCancel();
  auto sc = SignalContext::Notify(parent);
  ASSERT_TRUE(sc.has_value());
  cancel();
  EXPECT_TRUE((*sc)->Ctx().WaitFor(5s));
  EXPECT_EQ((*sc)->Caught(), 0);
}

TEST(SignalContextDeathTest, AfterReleaseTheSignalEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto sc = SignalContext::Notify(Context::Background());
        if (!sc) std::exit(2);
        raise(SIGTERM);
        if (!(*sc)->Ctx().WaitFor(5s)) std::exit(3);
        raise(SIGTERM);
        std::fprintf(stderr, "absorbed\n");
        (*sc)->Release();
        raise(SIGTERM);
        std::this_thread::sleep_for(2s);
        std::exit(0);
      },
      testing::KilledBySignal(SIGTERM), "absorbed");
}

}  // namespace
}  // namespace tamo::system
