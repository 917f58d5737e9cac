#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "config/decode.h"
#include "config/view.h"
#include "io/medium.h"
#include "log/errors.h"

namespace tamo::config {

class Config;

// Called with the new store before defaults are applied; may set medium and path.
using Option = std::function<void(Config&)>;
Option WithMedium(std::shared_ptr<io::Medium> medium);
Option WithPath(std::string path);

// The user configuration: one file (~/.tamo/config.yaml by default) whose keys can
// be overridden one by one by TAMO_CONFIG_<KEY> environment variables ("." becomes
// "_"; an empty variable counts as unset). Keys are dotted paths and match without
// regard to case. Safe for concurrent use: reads run in parallel, a load excludes them.
class Config {
 public:
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Reads `path` through `medium` and merges it into the configuration. The
  // format comes from the extension (none: YAML).
  Error LoadFile(io::Medium& medium, std::string_view path);

  // Decodes the value at `key` (the whole configuration for the empty key) into
  // `dest`, which may be partly filled when decoding fails.
  template <class T>
  Error Get(std::string_view key, T& dest) const {
    std::shared_lock lock(mu_);
    auto value = lookup(key);
    if (!value) return value.error();
    using tamo::config::DecodeConfig;
    if (Error e = DecodeConfig(*value, dest)) {
      if (key.empty()) return log::E("config.Get", "failed to unmarshal full config", e);
      return log::E("config.Get", "failed to unmarshal key: " + std::string(key), e);
    }
    return {};
  }

  // Sets a value in memory; it wins over files and environment.
  Error Set(std::string_view key, Value value);
  // Writes the file's keys and the set values (no environment values) back to
  // the path, as YAML or JSON according to its extension.
  Error Commit();
  // The configuration file's path.
  std::string Path() const;
  // The whole configuration, environment overrides included.
  json::Object All() const;

 private:
  friend Result<std::unique_ptr<Config>> New(std::vector<Option> options);
  friend Option WithMedium(std::shared_ptr<io::Medium> medium);
  friend Option WithPath(std::string path);
  Config() = default;
  Result<Value> lookup(std::string_view key) const;

  mutable std::shared_mutex mu_;
  View v_;  // files + environment
  View f_;  // files only
  std::shared_ptr<io::Medium> medium_;
  std::string path_;
};

// Opens the store: applies the options, defaults the medium to io::Local() and
// the path to ~/.tamo/config.yaml, and loads the file when it exists.
Result<std::unique_ptr<Config>> New(std::vector<Option> options = {});

}  // namespace tamo::config
