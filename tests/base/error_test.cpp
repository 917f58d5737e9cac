#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tamo {
namespace {

TEST(Error, SuccessIsEmpty) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.Ok());
  EXPECT_EQ(ok.Text(), "");
  EXPECT_FALSE(ok.Unwrap());
}

TEST(Error, WrapKeepsTheCauseReachable) {
  Error root = NewError("boom");
  Error mid = Wrap("journal.Append: open file: ", root);
  Error top = Wrap("outer: ", mid);
  EXPECT_EQ(top.Text(), "outer: journal.Append: open file: boom");
  EXPECT_TRUE(Is(top, root));
  EXPECT_TRUE(Is(top, mid));
  EXPECT_FALSE(Is(root, top));
  EXPECT_FALSE(Is(top, NewError("boom"))) << "identity, not text, decides";
  EXPECT_EQ(top.Unwrap().Text(), mid.Text());
}

TEST(Error, JoinSkipsSuccessAndWalksEveryBranch) {
  EXPECT_FALSE(Join({Error(), Error()}));
  Error a = NewError("health server: x"), b = FromErrno(ENOENT, "remove", "/tmp/p");
  Error j = Join({a, Error(), b});
  EXPECT_EQ(j.Text(), "health server: x\nremove /tmp/p: no such file or directory");
  EXPECT_TRUE(Is(j, a));
  EXPECT_TRUE(Is(j, ErrNotExist()));
  EXPECT_FALSE(j.Unwrap()) << "a joined error has several causes";
}

TEST(Error, SystemErrorsReadAsGoPathErrors) {
  struct Case {
    Error err;
    const char* text;
  } cases[] = {
      {FromErrno(EACCES, "open", "/x"), "open /x: permission denied"},
      {FromErrno(EEXIST, "mkdir"), "mkdir: file exists"},
      {FromErrno(ENOENT), "no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.err.Text(), c.text);
  }
  Error wrapped = Wrap("failed to write PID file: ", FromErrno(EACCES, "open", "/x"));
  EXPECT_TRUE(Is(wrapped, ErrPermission()));
  EXPECT_FALSE(Is(wrapped, ErrNotExist()));
  EXPECT_EQ(ErrnoOf(wrapped), EACCES);
  ASSERT_NE(wrapped.As<SysError>(), nullptr);
  EXPECT_EQ(wrapped.As<SysError>()->Path(), "/x");
}

}  // namespace
}  // namespace tamo
