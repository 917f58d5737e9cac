#include "config/decode.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tamo::config {
namespace {

using namespace std::chrono_literals;

template <class T>
T decoded(const Value& v, T start = T{}) {
  Error e = DecodeConfig(v, start);
  EXPECT_FALSE(e) << e.Text();
  return start;
}

template <class T>
std::string failure(const Value& v) {
  T out{};
  Error e = DecodeConfig(v, out);
  EXPECT_TRUE(e);
  return e.Text();
}

TEST(Decode, TextFillsOtherKinds) {
  EXPECT_TRUE(decoded<bool>(Value("true")));
  EXPECT_TRUE(decoded<bool>(Value("1")));
  EXPECT_FALSE(decoded<bool>(Value("False"), true));
  EXPECT_FALSE(decoded<bool>(Value(""), true));
  EXPECT_EQ(decoded<int>(Value("12")), 12);
  EXPECT_EQ(decoded<int>(Value("-7")), -7);
  EXPECT_EQ(decoded<long long>(Value("0x1f")), 31);
  EXPECT_EQ(decoded<unsigned>(Value("42")), 42u);
  EXPECT_EQ(decoded<int>(Value("")), 0);
  EXPECT_DOUBLE_EQ(decoded<double>(Value("0.85")), 0.85);
  EXPECT_EQ(decoded<std::chrono::nanoseconds>(Value("30s")), 30s);
  EXPECT_EQ(decoded<std::chrono::seconds>(Value("1m30s")), 90s);
  EXPECT_EQ(decoded<std::chrono::milliseconds>(Value(int64_t{250000000})), 250ms);
}

TEST(Decode, NumbersAndFlagsFillText) {
  EXPECT_EQ(decoded<std::string>(Value(12)), "12");
  EXPECT_EQ(decoded<std::string>(Value(1.5)), "1.5");
  EXPECT_EQ(decoded<std::string>(Value(100000000.0)), "100000000");
  EXPECT_EQ(decoded<std::string>(Value(true)), "1");
  EXPECT_EQ(decoded<int>(Value(3.9)), 3);
  EXPECT_TRUE(decoded<bool>(Value(2)));
  EXPECT_EQ(decoded<std::string>(Value(nullptr), "kept"), "kept") << "null leaves the value";
}

TEST(Decode, Lists) {
  using List = std::vector<std::string>;
  EXPECT_EQ(decoded<List>(Value("reviewer,coder")), (List{"reviewer", "coder"}));
  EXPECT_EQ(decoded<List>(Value("a, b")), (List{"a", " b"})) << "split exactly at commas";
  EXPECT_EQ(decoded<List>(Value(""), {"old"}), List{});
  EXPECT_EQ(decoded<List>(Value("solo")), List{"solo"});
  EXPECT_EQ(decoded<List>(json::Array{"x", 2, true}), (List{"x", "2", "1"}));
  EXPECT_EQ(decoded<std::vector<int>>(Value("1,2,3")), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(decoded<List>(Value(7)), List{"7"});
}

TEST(Decode, Failures) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {failure<bool>(Value("maybe")), R"(cannot parse "maybe" as bool)"},
      {failure<int>(Value("12x")), R"(cannot parse "12x" as int)"},
      {failure<int8_t>(Value(300)), "number 300 overflows the integer"},
      {failure<int8_t>(Value("300")), R"(cannot parse "300" as int)"},
      {failure<unsigned>(Value("-1")), R"(cannot parse "-1" as uint)"},
      {failure<unsigned>(Value(-1)), "number -1 overflows the unsigned integer"},
      {failure<std::string>(json::Object{{"a", 1}}), "expected text, got object"},
      {failure<std::chrono::seconds>(Value("soon")), R"(cannot parse "soon" as duration)"},
      {failure<std::map<std::string, int>>(Value("x")), "expected a map, got string"},
      {failure<std::map<std::string, std::vector<int>>>(json::Object{{"k", "1,x"}}),
       R"('k[1]' cannot parse "x" as int)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

struct Inner {
  int n = 0;
};
Error DecodeConfig(const Value& v, Inner& out) {
  Fields f(v);
  f("n", out.n);
  return f.Done();
}
struct Outer {
  std::string name;
  std::map<std::string, Inner> items;
};
Error DecodeConfig(const Value& v, Outer& out) {
  Fields f(v);
  f("Name", out.name)("items", out.items);
  return f.Done();
}

TEST(Decode, RecordsMatchKeysWithoutCaseAndReportWhere) {
  Outer o;
  EXPECT_FALSE(DecodeConfig(
      json::Object{
          {"NAME", "x"}, {"items", json::Object{{"a", json::Object{{"N", "4"}}}}}, {"extra", 1}},
      o));
  EXPECT_EQ(o.name, "x");
  EXPECT_EQ(o.items["a"].n, 4);

  Outer bad;
  Error e = DecodeConfig(
      json::Object{{"items", json::Object{{"a", json::Object{{"n", "four"}}}}}, {"name", "y"}},
      bad);
  EXPECT_EQ(e.Text(), R"('items.a.n' cannot parse "four" as int)");
  EXPECT_EQ(bad.name, "y") << "the other fields are still filled";
  EXPECT_EQ(failure<Outer>(Value("text")), "expected a map, got string");
}

}  // namespace
}  // namespace tamo::config
