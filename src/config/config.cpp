#include "config/config.h"

#include <cstdlib>
#include <filesystem>

#include "base/strings.h"
#include "config/formats.h"

namespace tamo::config {

namespace {

// The format named by the path's extension: the text after the last dot of the
// last element; none means YAML.
std::string formatOf(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : base.substr(dot);
  if (ext.empty() && base == ".env") return "env";
  if (!ext.empty()) return std::string(ext.substr(1));
  return "yaml";
}

}  // namespace

Option WithMedium(std::shared_ptr<io::Medium> medium) {
  return [medium = std::move(medium)](Config& c) { c.medium_ = medium; };
}

Option WithPath(std::string path) {
  return [path = std::move(path)](Config& c) { c.path_ = path; };
}

Result<std::unique_ptr<Config>> New(std::vector<Option> options) {
  std::unique_ptr<Config> c(new Config());
  c->v_.SetEnvPrefix("TAMO_CONFIG");
  c->v_.SetEnvKeyReplacer(".", "_");
  for (auto& opt : options) {
    if (opt) opt(*c);
  }
  if (!c->medium_) c->medium_ = io::Local();
  if (!c->medium_) return Fail(log::E("config.New", "no file medium available"));
  if (c->path_.empty()) {
    const char* home = std::getenv("HOME");
    if (!home || !*home)
      return Fail(log::E("config.New", "failed to determine home directory",
                         NewError("$HOME is not defined")));
    c->path_ = (std::filesystem::path(home) / ".tamo" / "config.yaml").lexically_normal().string();
  }
  c->v_.AutomaticEnv();
  if (c->medium_->Exists(c->path_)) {
    if (Error e = c->LoadFile(*c->medium_, c->path_))
      return Fail(log::E("config.New", "failed to load config file", e));
  }
  return c;
}

Error Config::LoadFile(io::Medium& medium, std::string_view path) {
  std::unique_lock lock(mu_);
  auto text = medium.Read(path);
  if (!text)
    return log::E("config.LoadFile", "failed to read config file: " + std::string(path),
                  text.error());
  const std::string format = formatOf(path);
  f_.SetConfigType(format);
  if (Error e = f_.MergeConfig(*text))
    return log::E("config.LoadFile", "failed to parse config file (f): " + std::string(path), e);
  v_.SetConfigType(format);
  if (Error e = v_.MergeConfig(*text))
    return log::E("config.LoadFile", "failed to parse config file (v): " + std::string(path), e);
  return {};
}

Result<Value> Config::lookup(std::string_view key) const {
  auto v = v_.Get(key);
  if (!v) return Fail(log::E("config.Get", "key not found: " + std::string(key)));
  return std::move(*v);
}

Error Config::Set(std::string_view key, Value value) {
  if (key.empty()) return log::E("config.Set", "key is required");
  std::unique_lock lock(mu_);
  v_.Set(key, std::move(value));
  return {};
}

Error Config::Commit() {
  std::shared_lock lock(mu_);
  const std::string format = ToLower(formatOf(path_));
  std::string text;
  if (format == "yaml" || format == "yml") {
    text = EmitYaml(v_.Stored());
  } else if (format == "json") {
    text = json::Write(v_.Stored(), {.indent = true}) + "\n";
  } else {
    return log::E("config.Commit", "unsupported format for writing: " + format);
  }
  if (Error e = medium_->Write(path_, text))
    return log::E("config.Commit", "failed to write config file: " + path_, e);
  return {};
}

std::string Config::Path() const {
  std::shared_lock lock(mu_);
  return path_;
}

json::Object Config::All() const {
  std::shared_lock lock(mu_);
  auto all = v_.Get("");
  return all ? all->as_object() : json::Object();
}

}  // namespace tamo::config
