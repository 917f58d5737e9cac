#include "agent/orchestrator/security.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace tamo::orchestrator {
namespace {

TEST(SanitizePathTest, KeepsTheLastSafeElement) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"repo", "repo"},
      {"owner/repo", "repo"},
      {"../../etc/passwd", "passwd"},
      {"a/b/", "b"},
      {"ticket-o-r-5.json", "ticket-o-r-5.json"},
      {"A_b.c-9", "A_b.c-9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = SanitizePath(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(SanitizePathTest, RefusesBadLastElements) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"..", "agentci.SanitizePath: invalid path element: .."},
      {".", "agentci.SanitizePath: invalid path element: ."},
      {"", "agentci.SanitizePath: invalid path element: ."},
      {"a/..", "agentci.SanitizePath: invalid path element: .."},
      {"my repo", "agentci.SanitizePath: invalid characters in path element: my repo"},
      {"dir/x'y", "agentci.SanitizePath: invalid characters in path element: dir/x'y"},
      {"a;rm -rf", "agentci.SanitizePath: invalid characters in path element: a;rm -rf"},
      {"/", "agentci.SanitizePath: invalid characters in path element: /"},
      {"caf\xc3\xa9", "agentci.SanitizePath: invalid characters in path element: caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = SanitizePath(c.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

// Runs `sh -c 'printf %s WORD'` to see what a real shell makes of the quoted word.
std::string shellEcho(const std::string& word) {
  std::string cmd = "sh -c " + EscapeShellArg("printf %s " + word);
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(EscapeShellArgTest, QuotesEveryValueAsOneWord) {
  EXPECT_EQ(EscapeShellArg("it's"), "'it'\\''s'");
  EXPECT_EQ(EscapeShellArg(""), "''");
  for (std::string v : {"plain", "it's", "'", "$(touch /tmp/x) `id` ;|&", "a b\nc", "\\'\\"}) {
    SCOPED_TRACE(v);
    EXPECT_EQ(shellEcho(EscapeShellArg(v)), v);
  }
}

}  // namespace
}  // namespace tamo::orchestrator
