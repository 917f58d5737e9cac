#include "base/paths.h"

#include <gtest/gtest.h>

namespace tamo::paths {
namespace {

TEST(Paths, CleanFoldsSlashesDotsAndParents) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"a//b/./c/", "a/b/c"},
      {"/a/../../b", "/b"},
      {"a/../..", ".."},
      {"../a/../../b", "../../b"},
      {"./", "."},
      {"/..", "/"},
      {"a/b/../../", "."},
      {"//a", "/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

TEST(Paths, JoinCleansAndSkipsEmptyElements) {
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Join("/queue/", "./t.json"), "/queue/t.json");
  EXPECT_EQ(Join("", "a/../b"), "b");
  EXPECT_EQ(Join("a", ""), "a");
  EXPECT_EQ(Join("/q", "../../x"), "/x");
}

TEST(Paths, DirBaseAndRel) {
  EXPECT_EQ(Dir("/a/b/c"), "/a/b");
  EXPECT_EQ(Dir("c"), ".");
  EXPECT_EQ(Base("/a/b/"), "b");
  EXPECT_EQ(Base("/"), "/");
  EXPECT_EQ(Base(""), ".");
  EXPECT_EQ(Rel("/a/b", "/a/c/d"), "../c/d");
  EXPECT_EQ(Rel("/a", "/a"), ".");
}

}  // namespace
}  // namespace tamo::paths
