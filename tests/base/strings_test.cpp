#include "base/strings.h"

#include <gtest/gtest.h>

namespace tamo {
namespace {

TEST(Strings, Helpers) {
  EXPECT_TRUE(EqualFold("Epic", "ePIC"));
  EXPECT_TRUE(EqualFold("\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\x89"));
  EXPECT_FALSE(EqualFold("epic", "epics"));
  EXPECT_EQ(TrimSpace(" \t 42\r\n"), "42");
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  long long n;
  EXPECT_TRUE(ParseInt64("-12", n));
  EXPECT_EQ(n, -12);
  EXPECT_FALSE(ParseInt64("12a", n));
  EXPECT_FALSE(ParseInt64("99999999999999999999", n));
  EXPECT_FALSE(ParseInt64("", n));
}

TEST(Strings, Base64RoundTripsRfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(Base64Encode(in), out) << in;
    EXPECT_EQ(Base64Decode(out), in) << out;
  }
  for (const char* bad : {"Zg", "Zg=a", "Z===", "Zm9v!A==", "=Zm9", "Zg==Zm9v"}) {
    EXPECT_EQ(Base64Decode(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace tamo
