#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent/orchestrator/security.h"
#include "support/sshd/sshd.h"

namespace tamo::orchestrator {
namespace {

using testing::Sshd;

using SecureSSHTest = testing::SshdSuite<>;

TEST_F(SecureSSHTest, RunsPlainSshWithTheHardenedOptions) {
  auto p = SecureSSHCommandContext(Context::Background(), Sshd::kHost, "echo \"$0\" ok; exit 3");
  EXPECT_EQ(p.command.program, "ssh");
  EXPECT_THAT(p.command.args,
              ::testing::ElementsAre("-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes", "-o",
                                     "ConnectTimeout=10", "agent1", "echo \"$0\" ok; exit 3"));
  EXPECT_FALSE(p.command.stdin_data.has_value());

  auto r = p.Run();
  EXPECT_EQ(r.exit_code, 3) << r.output << sshd().ServerLog();
  EXPECT_THAT(r.output, ::testing::HasSubstr(" ok\n"));
  EXPECT_EQ(r.err.Text(), "exit status 3");
  ASSERT_EQ(sshd().Calls().size(), 1u);
  EXPECT_EQ(sshd().Calls()[0], p.command.args);
}

TEST_F(SecureSSHTest, FailsWithoutPromptOnBadHosts) {
  for (const char* host : {Sshd::kDownHost, Sshd::kUnknownKeyHost}) {
    SCOPED_TRACE(host);
    auto r = SecureSSHCommandContext(Context::Background(), host, "true").Run();
    EXPECT_EQ(r.exit_code, 255) << r.output;
    EXPECT_TRUE(r.err);
  }
}

TEST_F(SecureSSHTest, CancellingTheContextEndsTheProcess) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = SecureSSHCommandContext(ctx, Sshd::kHost, "sleep 30").Run();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(Is(r.err, ErrCanceled())) << r.err.Text();
}

}  // namespace
}  // namespace tamo::orchestrator
