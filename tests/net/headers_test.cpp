#include "net/headers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/url_escape.h"

namespace tamo::net {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(HeadersTest, NamesAreCanonicalAndCaseInsensitive) {
  Headers h;
  h.Add("content-type", "a");
  h.Add("X-MULTI-word", "1");
  h.Add("x-multi-WORD", "2");
  h.Add("bad name", "kept as given");
  EXPECT_EQ(h.All(), (Fields{{"Content-Type", "a"},
                             {"X-Multi-Word", "1"},
                             {"X-Multi-Word", "2"},
                             {"bad name", "kept as given"}}));
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "a");
  EXPECT_EQ(h.Get("missing"), "");
  EXPECT_FALSE(h.Has("missing"));
  EXPECT_EQ(h.Values("x-multi-word"), (std::vector<std::string>{"1", "2"}));

  // Set replaces every field of the name, keeping the first one's place.
  h.Add("Z", "z");
  h.Set("x-multi-word", "3");
  EXPECT_EQ(h.All(), (Fields{{"Content-Type", "a"},
                             {"X-Multi-Word", "3"},
                             {"bad name", "kept as given"},
                             {"Z", "z"}}));
  h.Del("content-TYPE");
  h.Set("New", "n");
  EXPECT_EQ(
      h.All(),
      (Fields{{"X-Multi-Word", "3"}, {"bad name", "kept as given"}, {"Z", "z"}, {"New", "n"}}));
}

TEST(UrlEscapeTest, MatchesGoNetUrl) {
  struct Case {
    std::string in, path, query;
  } cases[] = {
      {"", "", ""},
      {"abcXYZ019-_.~", "abcXYZ019-_.~", "abcXYZ019-_.~"},
      {"a b", "a%20b", "a+b"},
      {"/;,?", "%2F%3B%2C%3F", "%2F%3B%2C%3F"},
      {"$&+:=@", "$&+:=@", "%24%26%2B%3A%3D%40"},
      {"100%\"#<>", "100%25%22%23%3C%3E", "100%25%22%23%3C%3E"},
      {"\xC3\xA9\x01", "%C3%A9%01", "%C3%A9%01"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(PathEscape(tc.in), tc.path) << tc.in;
    EXPECT_EQ(QueryEscape(tc.in), tc.query) << tc.in;
    std::string back;
    EXPECT_TRUE(Unescape(tc.query, true, back));
    EXPECT_EQ(back, tc.in);
  }
}

TEST(UrlEscapeTest, Unescape) {
  struct Case {
    std::string in;
    bool plus_as_space;
    bool ok;
    std::string want;
  } cases[] = {
      {"%41%2b+x", true, true, "A+ x"},
      {"%41%2b+x", false, true, "A++x"},
      {"%e2%82%AC", false, true, "\xE2\x82\xAC"},
      {"%", false, false, ""},
      {"%4", false, false, ""},
      {"ab%zz", false, false, ""},
      {"%4g", true, false, ""},
  };
  for (const auto& tc : cases) {
    std::string out = "junk";
    EXPECT_EQ(Unescape(tc.in, tc.plus_as_space, out), tc.ok) << tc.in;
    if (tc.ok) {
      EXPECT_EQ(out, tc.want) << tc.in;
    }
  }
}

}  // namespace
}  // namespace tamo::net
