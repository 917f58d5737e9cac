#include "base/json.h"

#include <gtest/gtest.h>

namespace tamo::json {
namespace {

TEST(JsonWrite, StringsAsGoEscapesThem) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\nfeed\ttab\\", R"("line\nfeed\ttab\\")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\b\f", R"("\b\f")"},
      {"sep\xe2\x80\xa8par\xe2\x80\xa9", R"("sep\u2028par\u2029")"},
      {"bad\xff\xfe", R"("bad\ufffd\ufffd")"},
      {"trunc\xe2\x82", R"("trunc\ufffd\ufffd")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Write(Value(c.in)), c.out);
  }
  EXPECT_EQ(Write(Value("<&>"), {.escape_html = false}), "\"<&>\"");
}

TEST(JsonWrite, NumbersAsGoPrintsThem) {
  struct Case {
    Value in;
    const char* out;
  } cases[] = {
      {Value(0.85), "0.85"},
      {Value(3.0), "3"},
      {Value(-0.0), "-0"},
      {Value(1e20), "100000000000000000000"},
      {Value(1e21), "1e+21"},
      {Value(1e-6), "0.000001"},
      {Value(1.5e-7), "1.5e-7"},
      {Value(123456789.125), "123456789.125"},
      {Value(int64_t{-42}), "-42"},
      {Value(uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {Value(1e-300), "1e-300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(Write(c.in), c.out);
  }
}

TEST(JsonWrite, ObjectsKeepTheirOrderAndMapsAreSorted) {
  Object record;
  record["zeta"] = 1;
  record["alpha"] = "a";
  std::map<std::string, Value> m{{"b", Value(record)}, {"a", nullptr}, {"B", true}};
  EXPECT_EQ(Write(FromMap(m)), R"({"B":true,"a":null,"b":{"zeta":1,"alpha":"a"}})");
  EXPECT_EQ(Write(Sorted(record)), R"({"alpha":"a","zeta":1})");
  EXPECT_EQ(WriteLine(Value(Object{})), "{}\n");
}

TEST(JsonWrite, IndentAsMarshalIndent) {
  Object o;
  o["code"] = "x/y";
  o["list"] = Array{1, 2};
  o["empty"] = Array{};
  o["obj"] = Object{};
  EXPECT_EQ(Write(o, {.indent = true}),
            "{\n  \"code\": \"x/y\",\n  \"list\": [\n    1,\n    2\n  ],\n  \"empty\": [],\n"
            "  \"obj\": {}\n}");
}

struct Label {
  long long id = 0;
  std::string name;
  bool exclusive = false;
  std::vector<std::string> tags;
};
Error Decode(const Value& v, Label& out) {
  Fields f(v, "Label");
  f("id", out.id)("name", out.name)("exclusive", out.exclusive)("tags", out.tags);
  return f.Done();
}

TEST(JsonRead, RecordsDecodeWithGoRules) {
  Label l;
  ASSERT_FALSE(Unmarshal(R"({"ID": 7, "Name": "bug", "extra": [1], "tags": null})", l));
  EXPECT_EQ(l.id, 7);
  EXPECT_EQ(l.name, "bug");

  Label bad;
  Error e = Unmarshal(R"({"id": "7", "name": "kept"})", bad);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("Label.id"), std::string::npos) << e.Text();
  EXPECT_EQ(bad.name, "kept") << "decoding goes on past a wrong type";

  EXPECT_TRUE(Unmarshal(R"({"id": 1.5})", bad));
  EXPECT_TRUE(Unmarshal(R"([1])", bad));
  std::vector<Label> list;
  ASSERT_FALSE(Unmarshal(R"([{"id":1},{"id":2}])", list));
  EXPECT_EQ(list.size(), 2u);
  int small = 0;
  EXPECT_TRUE(::tamo::json::Decode(Value(int64_t{1} << 40), small)) << "out of range for int";
}

TEST(JsonRead, ParseFirstIgnoresTrailingText) {
  EXPECT_TRUE(Parse(R"({"a":1} trailing)").has_value() == false);
  auto v = ParseFirst(R"({"a":1} trailing)");
  ASSERT_TRUE(v);
  EXPECT_EQ(Write(*v), R"({"a":1})");
  EXPECT_FALSE(Parse(""));
  auto bad_utf8 = Parse("{\"s\":\"a\xff\"}");
  ASSERT_TRUE(bad_utf8) << "invalid UTF-8 in a string is read, as Go reads it";
  EXPECT_EQ(Write(*bad_utf8), R"({"s":"a\ufffd"})");
  EXPECT_FALSE(ParseFirst("{"));
  auto o = Parse(R"({"Tool":"x","tool":"y"})");
  ASSERT_TRUE(o);
  EXPECT_EQ(Field(o->as_object(), "TOOL")->as_string(), "y") << "the last matching key wins";
  EXPECT_EQ(Field(o->as_object(), "params"), nullptr);
}

}  // namespace
}  // namespace tamo::json
