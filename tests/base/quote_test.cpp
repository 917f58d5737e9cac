#include "base/quote.h"

#include <gtest/gtest.h>

namespace tamo {
namespace {

TEST(Quote, MatchesGoPercentQ) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"forgejo", R"("forgejo")"},
      {"say \"hi\"\n", R"("say \"hi\"\n")"},
      {"back\\slash\ttab\r", R"("back\\slash\ttab\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.out);
  }
}

}  // namespace
}  // namespace tamo
