#pragma once

// One list of tools per tool server: each tool's name, description, parameter
// schema and function. The REST catalogue, the REST call endpoint and the MCP
// endpoint all read the same list, so they cannot drift apart.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tamo::ide::tools {

// A tool's parameters as the tools read them: a value of another JSON type
// than the one asked for counts as missing.
class Args {
 public:
  explicit Args(const json::Object* params) : p_(params) {}

  // The raw value, or null when absent.
  const json::Value* Get(std::string_view key) const;
  // A JSON string, else "".
  std::string Str(std::string_view key) const;
  // A JSON number truncated toward zero and clamped to 64 bits, else 0.
  int64_t Int(std::string_view key) const;
  // A JSON boolean, else false.
  bool Bool(std::string_view key) const;
  // The whole parameter object (empty when the call had none).
  const json::Object& Object() const;
  bool Present() const { return p_ != nullptr; }

 private:
  const json::Object* p_;
};

enum class Type { String, Integer, Number, Boolean, StringList };

struct Param {
  std::string name;
  Type type;
  std::string description;
  bool required = false;
  json::Value default_value = nullptr;  // null: no default is documented
};

using Fn = std::function<json::Object(const Args&)>;

struct Tool {
  std::string name;
  std::string description;
  std::vector<Param> params;
  Fn run;
  // The member of a successful reply that holds a base64 PNG (screenshots),
  // which MCP clients receive as an image; empty for other tools.
  std::string image_member = {};

  // The parameters as a JSON Schema (draft 2020-12) object schema.
  json::Object InputSchema() const;
  // Checks `arguments` against the schema: "" when they fit, else the problem,
  // naming the parameter (e.g. `parameter "limit" must be an integer`).
  std::string Check(const json::Object& arguments) const;
};

// The tools of one server, in catalogue order.
class Registry {
 public:
  Registry& Add(Tool t);
  Registry& Add(std::vector<Tool> ts);

  // The tool named exactly `name`, or null.
  const Tool* Find(std::string_view name) const;
  const std::vector<Tool>& All() const { return tools_; }

  // The REST catalogue: {"name", "description"} per tool, in order.
  json::Array Catalogue() const;

 private:
  std::vector<Tool> tools_;
};

}  // namespace tamo::ide::tools
