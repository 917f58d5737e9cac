#include "system/user.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace tamo::system {
namespace {

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HomeDir, HomeFirstThenPasswordDatabase) {
  {
    ScopedEnv home("HOME", "/tmp/tamo-home");
    EXPECT_EQ(HomeDir().value(), "/tmp/tamo-home");
  }
  ScopedEnv home("HOME", nullptr);
  auto h = HomeDir();
  ASSERT_TRUE(h.has_value()) << h.error().Text();
  EXPECT_FALSE(h->empty());
}

TEST(LoginName, NamesTheRunningUser) {
  auto name = LoginName();
  ASSERT_TRUE(name.has_value()) << name.error().Text();
  EXPECT_FALSE(name->empty());
}

}  // namespace
}  // namespace tamo::system
