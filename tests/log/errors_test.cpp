#include "log/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tamo::log {
namespace {

Error withCode(std::string op, std::string msg, Error cause, std::string code) {
  return Error(
      std::make_shared<Err>(std::move(op), std::move(msg), std::move(cause), std::move(code)));
}

TEST(Err, TextForms) {
  Error cause = NewError("cause text");
  struct Case {
    Error err;
    const char* text;
  } cases[] = {
      {withCode("op", "msg", cause, "E1"), "op: msg [E1]: cause text"},
      {E("config.New", "failed to load config file", cause),
       "config.New: failed to load config file: cause text"},
      {withCode("op", "msg", {}, "E1"), "op: msg [E1]"},
      {E("agentic.Client.Remember", "content is required", {}),
       "agentic.Client.Remember: content is required"},
      {E("", "just the message", {}), "just the message"},
      {E("a", "", {}), "a: "},
      {E("", "", cause), ": cause text"},
      {E("outer", "x", E("inner", "y", FromErrno(ENOENT, "open", "/f"))),
       "outer: x: inner: y: open /f: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.err.Text(), c.text);
  }
}

TEST(Err, CauseStaysReachable) {
  Error root = FromErrno(ENOENT, "open", "/f");
  Error err = E("config.LoadFile", "failed to read config file: /f", root);
  EXPECT_TRUE(Is(err, root));
  EXPECT_TRUE(Is(err, ErrNotExist()));
  EXPECT_EQ(err.Unwrap().Text(), root.Text());
  EXPECT_FALSE(E("op", "no cause").Unwrap());
  EXPECT_TRUE(E("op", "no cause")) << "E always returns an error";
}

TEST(Err, OpAndTrace) {
  Error inner = E("forge.New", "bad url", NewError("x"));
  Error plainWrapped = Wrap("while polling: ", E("forge.ListIssues", "failed", inner));
  struct Case {
    const char* name;
    Error err;
    std::string op;
    std::string trace;
  } cases[] = {
      {"absent", Error(), "", ""},
      {"plain", NewError("x"), "", ""},
      {"nested", E("forge.ListIssues", "failed to list issues", inner), "forge.ListIssues",
       "forge.ListIssues -> forge.New"},
      {"behind a plain wrap", plainWrapped, "forge.ListIssues", "forge.ListIssues -> forge.New"},
      // The first operation error decides Op even when its operation is empty.
      {"empty op first", E("", "m", E("b", "n")), "", "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Op(c.err), c.op);
    EXPECT_EQ(FormatStackTrace(c.err), c.trace);
  }
  const Err* found = nullptr;
  ASSERT_TRUE(As(plainWrapped, found));
  EXPECT_EQ(found->op, "forge.ListIssues");
  EXPECT_EQ(found->msg, "failed");
  EXPECT_FALSE(As(NewError("x"), found));
  EXPECT_EQ(found, nullptr);
}

TEST(Err, TraceStopsAtJoinedErrors) {
  // A link with several causes has no single cause to follow.
  Error joined = Join({E("a", "x"), E("b", "y")});
  Error err = E("top", "m", joined);
  EXPECT_EQ(FormatStackTrace(err), "top");
  EXPECT_EQ((AllOps(err)), (std::vector<std::string>{"top"}));
}

}  // namespace
}  // namespace tamo::log
