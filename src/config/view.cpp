#include "config/view.h"

#include <cstdlib>
#include <vector>

#include "base/strings.h"
#include "config/formats.h"

namespace tamo::config {

namespace {

void deepMerge(json::Object& dst, const json::Object& src) {
  for (const auto& kv : src) {
    auto it = dst.find(kv.key());
    if (it != dst.end() && it->value().is_object() && kv.value().is_object()) {
      deepMerge(it->value().as_object(), kv.value().as_object());
    } else {
      dst[kv.key()] = kv.value();
    }
  }
}

// Finds a dotted key, also where a map key itself holds dots: the longest
// matching run of path elements is tried first at every level.
const json::Value* search(const json::Object& node, const std::vector<std::string>& path,
                          size_t from) {
  for (size_t end = path.size(); end > from; --end) {
    std::string prefix = path[from];
    for (size_t i = from + 1; i < end; ++i) prefix += "." + path[i];
    auto it = node.find(prefix);
    if (it == node.end()) continue;
    if (end == path.size()) return &it->value();
    if (it->value().is_object()) {
      if (auto* found = search(it->value().as_object(), path, end)) return found;
    }
  }
  return nullptr;
}

const json::Value* find(const json::Object& tree, const std::string& key) {
  return search(tree, Split(key, "."), 0);
}

std::string joinKey(const std::string& prefix, std::string_view k) {
  return prefix.empty() ? std::string(k) : prefix + "." + std::string(k);
}

}  // namespace

Error View::MergeConfig(std::string_view text) {
  auto tree = ParseConfig(format_, text);
  if (!tree) return tree.error();
  deepMerge(tree_, *tree);
  return {};
}

std::string View::EnvName(std::string_view key) const {
  std::string name = env_prefix_.empty() ? std::string(key) : env_prefix_ + "_" + std::string(key);
  name = ToUpper(name);
  if (!replace_from_.empty()) {
    std::string out;
    size_t i = 0;
    while (i < name.size()) {
      if (name.compare(i, replace_from_.size(), replace_from_) == 0) {
        out += replace_to_;
        i += replace_from_.size();
      } else {
        out += name[i++];
      }
    }
    name = std::move(out);
  }
  return name;
}

std::optional<std::string> View::env(std::string_view key) const {
  if (!automatic_env_) return std::nullopt;
  const char* v = std::getenv(EnvName(key).c_str());
  // A variable that is set but empty counts as unset.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

void View::applyEnv(json::Value& v, const std::string& key) const {
  if (v.is_object()) {
    for (auto& kv : v.as_object()) applyEnv(kv.value(), joinKey(key, kv.key()));
    return;
  }
  if (auto e = env(key)) v = json::Value(*e);
}

bool View::IsSet(std::string_view key) const { return Get(key).has_value(); }

std::optional<json::Value> View::Get(std::string_view key) const {
  const std::string k = ToLower(key);
  if (k.empty()) {
    json::Value all = tree_;
    applyEnv(all, "");
    deepMerge(all.as_object(), overrides_);
    return all;
  }
  const json::Value* set = find(overrides_, k);
  if (set && !set->is_object() && !set->is_null()) return *set;
  std::optional<json::Value> out;
  if (auto e = env(k)) {
    out = json::Value(*e);
  } else if (const json::Value* v = find(tree_, k); v && !v->is_null()) {
    out = *v;
    applyEnv(*out, k);
  }
  if (set && set->is_object()) {
    if (!out || !out->is_object()) out = json::Object();
    deepMerge(out->as_object(), set->as_object());
  }
  return out;
}

void View::Set(std::string_view key, json::Value value) {
  std::vector<std::string> path = Split(ToLower(key), ".");
  json::Object* node = &overrides_;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    json::Value& child = (*node)[path[i]];
    if (!child.is_object()) child = json::Object();
    node = &child.as_object();
  }
  (*node)[path.back()] = LowerKeys(value);
}

json::Object View::Stored() const {
  json::Object out = tree_;
  deepMerge(out, overrides_);
  return out;
}

}  // namespace tamo::config
