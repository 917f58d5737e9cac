#include "agent/coord/rendezvous.h"

#include <gtest/gtest.h>

#include <map>

namespace tamo::coord {
namespace {

std::vector<std::string> repos(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("org/repo" + std::to_string(i));
  return out;
}

TEST(Rendezvous, EveryKeyHasOneOwnerWhateverTheOrderOfMembers) {
  const std::vector<std::string> a = {"h1:10", "h2:20", "h3:30"};
  const std::vector<std::string> b = {"h3:30", "h1:10", "h2:20"};
  std::map<std::string, int> load;
  for (const std::string& r : repos(120)) {
    const std::string owner = RendezvousOwner(r, a);
    EXPECT_EQ(owner, RendezvousOwner(r, b)) << r;
    load[owner]++;
  }
  ASSERT_EQ(load.size(), 3u);
  for (const auto& [m, n] : load) EXPECT_GT(n, 20) << m;  // roughly even: 40 each
  EXPECT_EQ(RendezvousOwner("org/x", {}), "");
}

TEST(Rendezvous, ALeavingMemberMovesOnlyItsKeys) {
  const std::vector<std::string> all = {"h1:10", "h2:20", "h3:30"};
  const std::vector<std::string> rest = {"h1:10", "h3:30"};
  for (const std::string& r : repos(60)) {
    const std::string before = RendezvousOwner(r, all);
    const std::string after = RendezvousOwner(r, rest);
    if (before != "h2:20") {
      EXPECT_EQ(before, after) << r;
    }
    EXPECT_NE(after, "h2:20");
  }
}

TEST(Rendezvous, WeightIsStable) {
  // The same on every machine and build: daemons of different builds agree.
  EXPECT_EQ(RendezvousWeight("h1:10", "org/repo"), RendezvousWeight("h1:10", "org/repo"));
  EXPECT_NE(RendezvousWeight("h1:10", "org/repo"), RendezvousWeight("h1:1", "0org/repo"));
  EXPECT_EQ(RendezvousWeight("", ""), 8194341491194388614ull);
}

}  // namespace
}  // namespace tamo::coord
