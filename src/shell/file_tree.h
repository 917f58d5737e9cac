#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tamo::shell {

// One file compiled into the program.
struct EmbeddedFile {
  std::string_view path;  // slash-separated, relative ("frontend/dist/x/index.html")
  std::string_view data;
};

// A read-only tree of embedded files. Copies share the file table; the bytes
// stay where the program keeps them.
class FileTree {
 public:
  FileTree() = default;
  explicit FileTree(std::span<const EmbeddedFile> files);

  // The tree below directory `dir`, its paths relative to it. An error when
  // `dir` is not a valid relative path or names no directory of the tree.
  Result<FileTree> Sub(std::string_view dir) const;
  // The bytes of the file at `path`, if there is one.
  std::optional<std::string_view> Read(std::string_view path) const;
  bool IsDir(std::string_view path) const;
  size_t Size() const { return files_ ? files_->size() : 0; }

 private:
  std::shared_ptr<const std::map<std::string, std::string_view, std::less<>>> files_;
};

}  // namespace tamo::shell
