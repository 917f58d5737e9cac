#include "ide/tools/registry.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace tamo::ide::tools {

namespace {

const char* typeName(Type t) {
  switch (t) {
    case Type::String:
      return "string";
    case Type::Integer:
      return "integer";
    case Type::Number:
      return "number";
    case Type::Boolean:
      return "boolean";
    case Type::StringList:
      return "array";
  }
  return "string";
}

bool isInteger(const json::Value& v) {
  if (v.is_int64() || v.is_uint64()) return true;
  if (!v.is_double()) return false;
  double d = v.get_double();
  return std::isfinite(d) && std::trunc(d) == d;
}

bool fits(Type t, const json::Value& v) {
  switch (t) {
    case Type::String:
      return v.is_string();
    case Type::Integer:
      return isInteger(v);
    case Type::Number:
      return v.is_number();
    case Type::Boolean:
      return v.is_bool();
    case Type::StringList:
      if (!v.is_array()) return false;
      for (const auto& item : v.get_array()) {
        if (!item.is_string()) return false;
      }
      return true;
  }
  return false;
}

}  // namespace

const json::Value* Args::Get(std::string_view key) const {
  return p_ ? p_->if_contains(key) : nullptr;
}

std::string Args::Str(std::string_view key) const {
  const json::Value* v = Get(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

int64_t Args::Int(std::string_view key) const {
  const json::Value* v = Get(key);
  if (!v || !v->is_number()) return 0;
  double d = v->to_number<double>();
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(d));
}

bool Args::Bool(std::string_view key) const {
  const json::Value* v = Get(key);
  return v && v->is_bool() && v->get_bool();
}

const json::Object& Args::Object() const {
  static const json::Object kNone;
  return p_ ? *p_ : kNone;
}

json::Object Tool::InputSchema() const {
  json::Object props;
  json::Array required;
  for (const auto& p : params) {
    json::Object s;
    s["type"] = typeName(p.type);
    if (p.type == Type::StringList) s["items"] = json::Object{{"type", "string"}};
    s["description"] = p.description;
    if (!p.default_value.is_null()) s["default"] = p.default_value;
    props[p.name] = std::move(s);
    if (p.required) required.emplace_back(p.name);
  }
  json::Object schema;
  schema["$schema"] = "https://json-schema.org/draft/2020-12/schema";
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  if (!required.empty()) schema["required"] = std::move(required);
  schema["additionalProperties"] = false;
  return schema;
}

std::string Tool::Check(const json::Object& arguments) const {
  for (const auto& kv : arguments) {
    std::string_view key = kv.key();
    const Param* param = nullptr;
    for (const auto& p : params) {
      if (p.name == key) param = &p;
    }
    if (!param) return fmt::format("unknown parameter {}", json::Write(json::Value(key)));
    if (!fits(param->type, kv.value())) {
      const char* what = param->type == Type::StringList ? "an array of strings"
                         : param->type == Type::Integer  ? "an integer"
                                                         : nullptr;
      return fmt::format("parameter {} must be {}", json::Write(json::Value(key)),
                         what ? what : fmt::format("a {}", typeName(param->type)));
    }
  }
  for (const auto& p : params) {
    if (p.required && !arguments.contains(p.name)) {
      return fmt::format("missing required parameter {}", json::Write(json::Value(p.name)));
    }
  }
  return "";
}

Registry& Registry::Add(Tool t) {
  tools_.push_back(std::move(t));
  return *this;
}

Registry& Registry::Add(std::vector<Tool> ts) {
  for (auto& t : ts) tools_.push_back(std::move(t));
  return *this;
}

const Tool* Registry::Find(std::string_view name) const {
  for (const auto& t : tools_) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

json::Array Registry::Catalogue() const {
  json::Array list;
  list.reserve(tools_.size());
  for (const auto& t : tools_) {
    json::Object o;
    o["description"] = t.description;
    o["name"] = t.name;
    list.push_back(std::move(o));
  }
  return list;
}

}  // namespace tamo::ide::tools
