#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace tamo::config {

// One view of the configuration: the tree merged from files, values set by the
// program, and optionally a binding to environment variables that override keys.
// Not synchronised; the owning store locks around it.
class View {
 public:
  // Environment binding: variables are named prefix + "_" + key, upper-cased, with
  // every `from` in the key replaced by `to`.
  void SetEnvPrefix(std::string prefix) { env_prefix_ = std::move(prefix); }
  void SetEnvKeyReplacer(std::string from, std::string to) {
    replace_from_ = std::move(from);
    replace_to_ = std::move(to);
  }
  void AutomaticEnv() { automatic_env_ = true; }

  // The format of the text merged next; an empty format leaves it unchanged.
  void SetConfigType(std::string_view format) {
    if (!format.empty()) format_ = std::string(format);
  }
  // Parses `text` in the current format and merges it deeply into the tree.
  Error MergeConfig(std::string_view text);

  // Whether a key has a value (set by the program, in the environment when bound,
  // or in a merged file).
  bool IsSet(std::string_view key) const;
  // The value of `key` (the whole configuration for the empty key): the merged
  // subtree with every leaf overridden by its environment variable, and the
  // program's values on top. Absent when the key is not set.
  std::optional<json::Value> Get(std::string_view key) const;
  // Sets a value that wins over the environment and the files.
  void Set(std::string_view key, json::Value value);
  // Files and set values, without the environment.
  json::Object Stored() const;

  // The environment variable consulted for `key` (already lower-cased).
  std::string EnvName(std::string_view key) const;

 private:
  std::optional<std::string> env(std::string_view key) const;
  void applyEnv(json::Value& v, const std::string& key) const;

  json::Object tree_;
  json::Object overrides_;
  std::string format_;
  std::string env_prefix_;
  std::string replace_from_, replace_to_;
  bool automatic_env_ = false;
};

}  // namespace tamo::config
