#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "io/medium.h"

namespace tamo::io::local {

// The local file system confined to a root directory. With the root "/" paths
// are used as given (relative ones against the working directory); with any other
// root every path is resolved inside the root, symbolic links included, and an
// attempt to leave it fails with "permission denied" and a security line on
// standard error. Holds no mutable state; safe from any number of threads.
class Medium : public io::Medium {
 public:
  explicit Medium(std::string root) : root_(std::move(root)) {}

  const std::string& Root() const { return root_; }

  // The lexical mapping of a caller's path used when the root is "/".
  std::string path(std::string_view p) const;
  // The sandbox check: the file-system path to use for `p`, or an error.
  Result<std::string> validatePath(std::string_view p) const;

  Result<std::unique_ptr<WriteCloser>> Append(std::string_view path) override;
  Result<std::unique_ptr<WriteCloser>> Create(std::string_view path) override;
  Error Delete(std::string_view path) override;
  Error DeleteAll(std::string_view path) override;
  Error EnsureDir(std::string_view path) override;
  bool Exists(std::string_view path) override;
  Result<std::string> FileGet(std::string_view path) override;
  Error FileSet(std::string_view path, std::string_view content) override;
  bool IsDir(std::string_view path) override;
  bool IsFile(std::string_view path) override;
  Result<std::vector<DirEntry>> List(std::string_view path) override;
  Result<std::unique_ptr<File>> Open(std::string_view path) override;
  Result<std::string> Read(std::string_view path) override;
  Result<std::unique_ptr<ReadCloser>> ReadStream(std::string_view path) override;
  Error Rename(std::string_view old_path, std::string_view new_path) override;
  Result<FileInfo> Stat(std::string_view path) override;
  Error Write(std::string_view path, std::string_view content) override;
  Result<std::unique_ptr<WriteCloser>> WriteStream(std::string_view path) override;

 private:
  const std::string root_;
};

// A medium rooted at `root`, made absolute (against the working directory) and
// with its symbolic links resolved where it exists.
Result<std::shared_ptr<Medium>> New(std::string_view root);

}  // namespace tamo::io::local
