#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace tamo::testing {

// A real OpenSSH server on 127.0.0.1 for tests: a free port, generated host and
// user keys, its own authorized_keys, running as the current user. While it
// lives, an `ssh` wrapper first on PATH adds `-F <test config>` to every call,
// so code that runs plain "ssh" reaches it by the destinations below, and
// records each call's arguments (never its standard input). One at a time.
class Sshd {
 public:
  // Reaches the server with a known host key.
  static constexpr const char* kHost = "agent1";
  // A closed port on 127.0.0.1: the connection is refused.
  static constexpr const char* kDownHost = "agent-down";
  // The server, under a name whose host key is not known.
  static constexpr const char* kUnknownKeyHost = "agent-unknown";

  // Starts the server; the error says why it cannot run here.
  static Result<std::unique_ptr<Sshd>> Start();
  // Stops the server, restores PATH and removes the directory.
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  // A fresh directory the test may use for the "remote" files (same machine).
  const std::string& Dir() const { return dir_; }
  int Port() const { return port_; }
  // The arguments of each ssh call so far (the added -F pair left out).
  std::vector<std::vector<std::string>> Calls() const;
  void ClearCalls() const;
  // The environment ("NAME=value" lines) each ssh call was started with.
  std::vector<std::string> Environments() const;
  // What the server wrote to its log.
  std::string ServerLog() const;

 private:
  Sshd() = default;
  Error launch();

  std::string dir_;
  std::string old_path_;
  int port_ = 0;
  int pid_ = -1;
};

// A test fixture (on top of `Base`) whose suite shares one server: started
// before the suite's first test, stopped after its last. Each test starts with
// no recorded calls; a derived SetUp calls this one first and returns when it
// failed (`if (HasFatalFailure()) return;`).
template <class Base = ::testing::Test>
class SshdSuite : public Base {
 protected:
  static void SetUpTestSuite() {
    auto s = Sshd::Start();
    ASSERT_TRUE(s.has_value()) << "sshd cannot run here: " << s.error().Text();
    server_ = std::move(*s);
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    Base::SetUp();
    server_->ClearCalls();
  }
  static Sshd& sshd() { return *server_; }

 private:
  static inline std::unique_ptr<Sshd> server_;
};

}  // namespace tamo::testing
