// Every forge request ends: a forge that accepts and never answers, one that
// never completes the connection, and the client's context ending.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "scm/forge/forge_test_support.h"

namespace tamo::forge {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// A loopback listener. Silent: accepts and reads, never answers. Full: never
// accepts, and once its one-slot queue holds a connection the kernel drops
// further handshakes, so a client's connect never completes.
class Listener {
 public:
  enum class Kind { kSilent, kFull };
  explicit Listener(Kind kind) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (kind == Kind::kSilent) {
      thread_ = std::thread([this] {
        std::vector<int> held;
        for (;;) {
          int c = ::accept(fd_, nullptr, nullptr);
          if (c < 0) break;
          held.push_back(c);
        }
        for (int c : held) ::close(c);
      });
    } else {
      // Fill the queue (the backlog admits one more than asked for).
      for (int i = 0; i < 2; ++i) {
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers_.push_back(c);
      }
      std::this_thread::sleep_for(100ms);
    }
  }
  ~Listener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
    for (int c : fillers_) ::close(c);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<int> fillers_;
};

TEST(ForgeDeadlines, AStalledForgeEndsTheRequestAtItsDeadline) {
  Listener silent(Listener::Kind::kSilent);
  const auto start = Clock::now();
  auto c = New(silent.URL(), "T", {.timeout = 400ms, .connect_timeout = 400ms});
  const auto took = Clock::now() - start;
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().Text(), HasSubstr("/api/v1/version\": context deadline exceeded"));
  EXPECT_TRUE(Is(c.error(), ErrDeadlineExceeded()));
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 5s);
}

TEST(ForgeDeadlines, AConnectionThatNeverCompletesEndsAtTheConnectDeadline) {
  Listener full(Listener::Kind::kFull);
  const auto start = Clock::now();
  auto c = New(full.URL(), "T", {.timeout = 20s, .connect_timeout = 300ms});
  const auto took = Clock::now() - start;
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().Text(), HasSubstr("/api/v1/version\": "));
  EXPECT_LT(took, 5s) << c.error().Text();
}

TEST(ForgeDeadlines, TheClientsContextCancelsRequestsInFlight) {
  Listener silent(Listener::Kind::kSilent);
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  const auto start = Clock::now();
  auto c = New(silent.URL(), "T", {.timeout = 20s, .ctx = ctx});
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), ErrCanceled())) << c.error().Text();
  EXPECT_LT(Clock::now() - start, 5s);
}

class ForgeContextTest : public ForgeTest {};

TEST_F(ForgeContextTest, WithContextBindsOnlyTheCopy) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  Client bound = client().WithContext(ctx);
  ASSERT_TRUE(bound.GetRepo("acme", "widgets")) << "a live context works as before";
  cancel();
  auto gone = bound.GetRepo("acme", "widgets");
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().Text(), HasSubstr("context canceled"));
  EXPECT_EQ(bound.URL(), client().URL());
  EXPECT_TRUE(client().GetRepo("acme", "widgets")) << "the original client is unaffected";
}

}  // namespace
}  // namespace tamo::forge
