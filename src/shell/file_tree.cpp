#include "shell/file_tree.h"

#include "base/strings.h"

namespace tamo::shell {

namespace {

// The rules of a relative tree path: no leading or trailing slash, no empty,
// "." or ".." element; "." alone names the root.
bool validPath(std::string_view p) {
  if (p == ".") return true;
  if (p.empty()) return false;
  for (const auto& elem : Split(p, "/")) {
    if (elem.empty() || elem == "." || elem == "..") return false;
  }
  return true;
}

}  // namespace

FileTree::FileTree(std::span<const EmbeddedFile> files) {
  auto m = std::make_shared<std::map<std::string, std::string_view, std::less<>>>();
  for (const auto& f : files) (*m)[std::string(f.path)] = f.data;
  files_ = std::move(m);
}

Result<FileTree> FileTree::Sub(std::string_view dir) const {
  if (!validPath(dir)) return Fail(NewError("sub " + std::string(dir) + ": invalid name"));
  if (dir == ".") return *this;
  if (!IsDir(dir)) {
    return Fail(NewError("sub " + std::string(dir) + ": file does not exist"));
  }
  std::string prefix = std::string(dir) + "/";
  auto m = std::make_shared<std::map<std::string, std::string_view, std::less<>>>();
  for (auto it = files_->lower_bound(prefix); it != files_->end() && StartsWith(it->first, prefix);
       ++it) {
    (*m)[it->first.substr(prefix.size())] = it->second;
  }
  FileTree t;
  t.files_ = std::move(m);
  return t;
}

std::optional<std::string_view> FileTree::Read(std::string_view path) const {
  if (!files_) return std::nullopt;
  auto it = files_->find(path);
  if (it == files_->end()) return std::nullopt;
  return it->second;
}

bool FileTree::IsDir(std::string_view path) const {
  if (!files_) return false;
  std::string prefix = std::string(path) + "/";
  auto it = files_->lower_bound(prefix);
  return it != files_->end() && StartsWith(it->first, prefix);
}

}  // namespace tamo::shell
