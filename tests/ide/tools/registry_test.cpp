#include "ide/tools/registry.h"

#include <gtest/gtest.h>

#include "ide/tools/memory_tools.h"

namespace tamo::ide::tools {
namespace {

Tool sample() {
  return {"sample",
          "A sample",
          {{"name", Type::String, "Who", true},
           {"limit", Type::Integer, "How many", false, 100},
           {"ratio", Type::Number, "How much"},
           {"on", Type::Boolean, "Whether", false, false},
           {"tags", Type::StringList, "Labels"}},
          [](const Args& a) {
            json::Object o;
            o["limit"] = a.Int("limit");
            o["name"] = a.Str("name");
            o["on"] = a.Bool("on");
            return o;
          }};
}

TEST(Registry, SchemaFollowsTheParameterTable) {
  EXPECT_EQ(
      json::Write(sample().InputSchema()),
      R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object","properties":{)"
      R"("name":{"type":"string","description":"Who"},)"
      R"("limit":{"type":"integer","description":"How many","default":100},)"
      R"("ratio":{"type":"number","description":"How much"},)"
      R"("on":{"type":"boolean","description":"Whether","default":false},)"
      R"("tags":{"type":"array","items":{"type":"string"},"description":"Labels"}},)"
      R"("required":["name"],"additionalProperties":false})");
  Tool bare{"bare", "No parameters", {}, {}};
  EXPECT_EQ(json::Write(bare.InputSchema()),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object",)"
            R"("properties":{},"additionalProperties":false})");
}

TEST(Registry, CheckNamesTheProblem) {
  struct Case {
    const char* args;
    const char* problem;
  } cases[] = {
      {R"({"name":"a"})", ""},
      {R"({"name":"a","limit":5,"ratio":0.5,"on":true,"tags":["x","y"]})", ""},
      {R"({"name":"a","limit":5.0,"ratio":3})", ""},
      {R"({})", R"(missing required parameter "name")"},
      {R"({"name":1})", R"(parameter "name" must be a string)"},
      {R"({"name":"a","limit":5.9})", R"(parameter "limit" must be an integer)"},
      {R"({"name":"a","limit":"5"})", R"(parameter "limit" must be an integer)"},
      {R"({"name":"a","ratio":"1"})", R"(parameter "ratio" must be a number)"},
      {R"({"name":"a","on":"true"})", R"(parameter "on" must be a boolean)"},
      {R"({"name":"a","tags":["x",1]})", R"(parameter "tags" must be an array of strings)"},
      {R"({"name":"a","limit":null})", R"(parameter "limit" must be an integer)"},
      {R"({"name":"a","Name":"b"})", R"(unknown parameter "Name")"},
  };
  Tool t = sample();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto v = json::Parse(c.args);
    ASSERT_TRUE(v);
    EXPECT_EQ(t.Check(v->as_object()), c.problem);
  }
}

TEST(Registry, ArgsReadLooselyAndCatalogueKeepsOrder) {
  Tool t = sample();
  auto v = json::Parse(R"({"name":7,"limit":-2.9,"on":"true"})");
  EXPECT_EQ(json::Write(t.run(Args(&v->as_object()))), R"({"limit":-2,"name":"","on":false})");
  EXPECT_EQ(json::Write(t.run(Args(nullptr))), R"({"limit":0,"name":"","on":false})");
  auto big = json::Parse(R"({"limit":1e300})");
  EXPECT_EQ(Args(&big->as_object()).Int("limit"), INT64_MAX);

  std::vector<std::string> seen;
  Registry reg;
  reg.Add(sample()).Add(MemoryTools([&](std::string_view name, const json::Object& p) {
    seen.push_back(std::string(name) + " " + json::Write(p));
    return json::Object{};
  }));
  EXPECT_EQ(
      json::Write(reg.Catalogue()),
      R"j([{"description":"A sample","name":"sample"},)j"
      R"j({"description":"Store a memory in Mnemra (content, type, project, agent_id, tags)",)j"
      R"j("name":"brain_remember"},)j"
      R"j({"description":"Semantic search in Mnemra (query, top_k, project, type, agent_id)",)j"
      R"j("name":"brain_recall"},)j"
      R"j({"description":"Remove a memory by ID","name":"brain_forget"},)j"
      R"j({"description":"Ensure the Qdrant vector collection exists",)j"
      R"j("name":"brain_ensure_collection"}])j");
  EXPECT_EQ(reg.Find("Sample"), nullptr);
  ASSERT_NE(reg.Find("brain_recall"), nullptr);
  auto q = json::Parse(R"({"query":"q","top_k":3})");
  reg.Find("brain_recall")->run(Args(&q->as_object()));
  reg.Find("brain_forget")->run(Args(nullptr));
  EXPECT_EQ(seen, (std::vector<std::string>{R"(brain_recall {"query":"q","top_k":3})",
                                            "brain_forget {}"}));
}

}  // namespace
}  // namespace tamo::ide::tools
