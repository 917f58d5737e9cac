#include "system/command.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/context.h"

namespace tamo::system {
namespace {

using namespace std::chrono_literals;

TEST(RunCommand, FeedsInputAndCollectsBothStreamsInOrder) {
  // Standard error and output share one pipe, so their order is kept.
  Command cmd{"sh", {"-c", "read line; echo \"got:$line\"; echo err >&2; echo out"}, "hello\n"};
  CommandResult r = RunCommand(Context::Background(), cmd);
  ASSERT_TRUE(r.err.Ok()) << r.err.Text();
  EXPECT_EQ(r.output, "got:hello\nerr\nout\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.signal, 0);
}

TEST(RunCommand, PassesArgumentsUnchangedWithoutAShell) {
  Command cmd{"printf", {"[%s]", "a b", "$HOME", "'q'", ";echo x"}, std::nullopt};
  CommandResult r = RunCommand(Context::Background(), cmd);
  ASSERT_TRUE(r.err.Ok()) << r.err.Text();
  EXPECT_EQ(r.output, "[a b][$HOME]['q'][;echo x]");
}

TEST(RunCommand, LargeInputAndOutputDoNotDeadlock) {
  std::string big(1 << 20, 'x');
  Command cmd{"cat", {}, big};
  CommandResult r = RunCommand(Context::Background(), cmd);
  ASSERT_TRUE(r.err.Ok()) << r.err.Text();
  EXPECT_EQ(r.output.size(), big.size());
}

TEST(RunCommand, ProgramThatIgnoresInputIsNotAnError) {
  Command cmd{"true", {}, std::string(1 << 20, 'y')};
  CommandResult r = RunCommand(Context::Background(), cmd);
  EXPECT_TRUE(r.err.Ok()) << r.err.Text();
}

TEST(RunCommand, FailureTexts) {
  struct Case {
    Command cmd;
    std::string text;
    int exit_code;
    int signal;
  } cases[] = {
      {{"sh", {"-c", "echo partial; exit 3"}, std::nullopt}, "exit status 3", 3, 0},
      {{"sh", {"-c", "kill -TERM $$"}, std::nullopt}, "signal: terminated", -1, SIGTERM},
      {{"tamo-no-such-program", {}, std::nullopt},
       "exec: \"tamo-no-such-program\": executable file not found in $PATH",
       -1,
       0},
      {{"/nonexistent/prog", {}, std::nullopt},
       "exec: \"/nonexistent/prog\": stat /nonexistent/prog: no such file or directory",
       -1,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd.program);
    CommandResult r = RunCommand(Context::Background(), c.cmd);
    EXPECT_EQ(r.err.Text(), c.text);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.signal, c.signal);
  }
  CommandResult r = RunCommand(Context::Background(), {"sh", {"-c", "echo partial; exit 3"}, {}});
  EXPECT_EQ(r.output, "partial\n");
  const auto* exit = r.err.As<ExitError>();
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->ExitCode(), 3);
}

TEST(RunCommand, CancelKillsTheWholeGroupPromptly) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  // The shell's child `sleep` holds the output pipe too: it must die with it.
  CommandResult r = RunCommand(ctx, {"sh", {"-c", "echo started; sleep 30; echo never"}, {}});
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_LT(took, 3s);
  EXPECT_EQ(r.err.Text(), "signal: killed");
  EXPECT_TRUE(Is(r.err, ErrCanceled()));
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.output, "started\n");
}

TEST(RunCommand, DeadlineKillsPromptly) {
  auto [ctx, cancel] = Context::Background().WithTimeout(200ms);
  auto start = std::chrono::steady_clock::now();
  CommandResult r = RunCommand(ctx, {"sleep", {"30"}, "ignored"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(r.err.Text(), "signal: killed");
  EXPECT_TRUE(Is(r.err, ErrDeadlineExceeded()));
  cancel();
}

TEST(RunCommand, AlreadyCancelledContextStartsNothing) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  CommandResult r = RunCommand(ctx, {"sh", {"-c", "echo ran"}, {}});
  EXPECT_EQ(r.err.Text(), "context canceled");
  EXPECT_EQ(r.output, "");
}

TEST(RunCommand, ChildDoesNotInheritBlockedSignals) {
  // A caller that blocks SIGTERM (as a signal-watching thread might) must not
  // hand that mask to the programs it starts.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  CommandResult r = RunCommand(Context::Background(), {"sh", {"-c", "kill -TERM $$; sleep 5"}, {}});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(r.err.Text(), "signal: terminated");
}

TEST(RunCommand, ChildGetsAMinimalEnvironmentWithoutCredentials) {
  ::setenv("FORGE_TOKEN", "forge-secret", 1);
  ::setenv("TAMO_API_TOKEN", "api-secret", 1);
  ::setenv("LC_TIME", "C", 1);
  ::setenv("SSH_AUTH_SOCK", "/tmp/agent.sock", 1);
  CommandResult r = RunCommand(Context::Background(), {"env", {}, {}});
  ::unsetenv("FORGE_TOKEN");
  ::unsetenv("TAMO_API_TOKEN");
  ::unsetenv("LC_TIME");
  ::unsetenv("SSH_AUTH_SOCK");
  ASSERT_TRUE(r.err.Ok()) << r.err.Text();
  EXPECT_EQ(r.output.find("secret"), std::string::npos) << r.output;
  const std::string path = std::getenv("PATH");
  for (const std::string& want :
       {"PATH=" + path, std::string("LC_TIME=C"), std::string("SSH_AUTH_SOCK=/tmp/agent.sock")}) {
    EXPECT_NE(r.output.find(want + "\n"), std::string::npos) << want << " in " << r.output;
  }
}

}  // namespace
}  // namespace tamo::system
