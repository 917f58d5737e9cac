#include "base/json.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>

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

TEST(JsonRead, NumbersAreCorrectlyRoundedAndBounded) {
  // Each text must read as the double whose shortest form it is, so that
  // reading what the writer wrote gives the same number back.
  for (const char* text : {"9.184399999999999e+33", "2.2250738585072014e-308", "5e-324",
                           "1.7976931348623157e+308", "0.1", "123456789012345678901234567890"}) {
    auto v = Parse(text);
    ASSERT_TRUE(v) << text;
    double want = 0;
    std::from_chars(text, text + std::strlen(text), want);
    EXPECT_EQ(v->as_double(), want) << text;
    auto again = Parse(Write(*v));
    ASSERT_TRUE(again) << text;
    EXPECT_EQ(again->as_double(), want) << text;
  }
  for (const char* text :
       {"1e400", "-1e400",
        "[1,"
        "179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017"
        "977587207096330286416692887910946555547851940402630657488671505820681908902000708383676273"
        "854845817711531764475730270069855571366959622842914819860834936475292719074168444365510704"
        "342711559699508093042880177904174497792]",
        "{\"a\":1E+309}"}) {
    auto v = Parse(text);
    ASSERT_FALSE(v) << text << " must be refused, not clamped";
    EXPECT_NE(v.error().Text().find("cannot unmarshal number"), std::string::npos)
        << v.error().Text();
  }
  auto tiny = Parse("[1e-400,-1e-400,0.0000000000000000000000001e-310]");
  ASSERT_TRUE(tiny) << "underflow reads as zero";
  EXPECT_EQ(Write(*tiny), "[0,-0,0]");
  EXPECT_TRUE(std::signbit(tiny->as_array()[1].as_double()));
  auto top = ParseFirst("4.35 rest");
  ASSERT_TRUE(top) << "a number ending the value";
  EXPECT_EQ(top->as_double(), 4.35);
}

TEST(JsonRead, NegativeZeroKeepsItsSignForFloats) {
  // Read into a float, an integer and a value written back, as Go reads them.
  struct Case {
    const char* text;
    bool negative_float;
    const char* written;
  } cases[] = {
      {"-0", true, "-0"},      {"0", false, "0"},      {"-0.0", true, "-0"},
      {"-0e0", true, "-0"},    {"-0E+5", true, "-0"},  {"0.0", false, "0"},
      {"-1e-400", true, "-0"}, {"[-0]", true, "[-0]"}, {"{\"x\":-0}", true, "{\"x\":-0}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = Parse(c.text);
    ASSERT_TRUE(v);
    EXPECT_EQ(Write(*v), c.written);
    const Value& n = v->is_array()    ? v->as_array()[0]
                     : v->is_object() ? v->as_object().at("x")
                                      : *v;
    double f = 1;
    ASSERT_FALSE(::tamo::json::Decode(n, f));
    EXPECT_EQ(f, 0);
    EXPECT_EQ(std::signbit(f), c.negative_float);
  }
  // An integer field reads "-0" as 0, as before.
  long long i = 1;
  ASSERT_FALSE(::tamo::json::Decode(*Parse("-0"), i));
  EXPECT_EQ(i, 0);
  unsigned u = 1;
  ASSERT_FALSE(::tamo::json::Decode(*Parse("-0"), u));
  EXPECT_EQ(u, 0u);
  Label l;
  ASSERT_FALSE(Unmarshal(R"({"id": -0})", l));
  EXPECT_EQ(l.id, 0);
}

TEST(JsonRead, LoneSurrogateEscapesReadAsReplacementCharacter) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {
           Case{R"(["\ud800"])", "[\"\xEF\xBF\xBD\"]"},
           Case{R"(["\udc00x"])", "[\"\xEF\xBF\xBDx\"]"},
           Case{R"(["a\ud83dz"])", "[\"a\xEF\xBF\xBDz\"]"},
           Case{R"(["\ud800\ud83d\ude00"])", "[\"\xEF\xBF\xBD\xF0\x9F\x98\x80\"]"},
           Case{R"(["\ud83d\u0041"])",
                "[\"\xEF\xBF\xBD"
                "A\"]"},
           Case{R"({"\udfff":"\\ud800"})", "{\"\xEF\xBF\xBD\":\"\\\\ud800\"}"},
           Case{R"(["\ud83d\ude00"])", "[\"\xF0\x9F\x98\x80\"]"},
       }) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(Write(*v, {.indent = false, .escape_html = false}), c.out) << c.in;
  }
  EXPECT_FALSE(Parse(R"(["\ud80"])")) << "a short escape is still an error";
}

}  // namespace
}  // namespace tamo::json
