#include <gtest/gtest.h>

#include <cstdlib>

#include "ide/entry/entry.h"
#include "ide/entry/repo_list.h"

namespace tamo::ide {
namespace {

TEST(Entry, HeadlessFlagIsExactAndNeverElementZero) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    bool headless;
  } cases[] = {
      {{"--headless"}, false},
      {{"tamo-ide", "--headless"}, true},
      {{"tamo-ide", "--dry-run", "--headless", "--headless"}, true},
      {{"tamo-ide", "--headless=true"}, false},
      {{"tamo-ide", "-headless"}, false},
      {{"tamo-ide", "--Headless"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(HasFlag(c.args, "--headless"), c.headless);
  }
}

TEST(Entry, DisplayFromEitherVariableEmptyCountsAsUnset) {
  struct Case {
    const char* display;
    const char* wayland;
    bool want;
  } cases[] = {
      {nullptr, nullptr, false}, {"", "", false},      {":0", nullptr, true},
      {"", "wayland-0", true},   {nullptr, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.display ? c.display : "unset") << " / "
                                    << (c.wayland ? c.wayland : "unset"));
    c.display ? setenv("DISPLAY", c.display, 1) : unsetenv("DISPLAY");
    c.wayland ? setenv("WAYLAND_DISPLAY", c.wayland, 1) : unsetenv("WAYLAND_DISPLAY");
    EXPECT_EQ(hasDisplay(), c.want);
  }
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
}

TEST(Entry, RepoListTrimsAndFallsBackToDefaults) {
  using L = std::vector<std::string>;
  EXPECT_EQ(parseRepoList(""), L{});
  EXPECT_EQ(parseRepoList(" a/b , ,c/d,, a/b ,"), (L{"a/b", "c/d", "a/b"}));
  const L defaults{"fendrel/tamo", "fendrel/tamo-php", "fendrel/tamo-tenant", "fendrel/tamo-admin"};
  for (const char* text : {"", " , ,", ","}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(RepoList(text), defaults);
  }
  EXPECT_EQ(RepoList("x/y"), L{"x/y"});
}

}  // namespace
}  // namespace tamo::ide
