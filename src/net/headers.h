#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamo::net {

// HTTP header fields in arrival (or insertion) order; names compare without
// regard to case.
class Headers {
 public:
  // The first value of `name`, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every field named `name` with one field.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Whether a comma-separated field holds `token` (compared without regard to
// case), over every field named `name`.
bool HasToken(const Headers& h, std::string_view name, std::string_view token);

}  // namespace tamo::net
