#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time_format.h"

namespace tamo::io {

// File information as a status query reports it.
struct FileInfo {
  std::string name;   // last element of the path
  int64_t size = 0;   // bytes
  uint32_t mode = 0;  // st_mode: file type bits and permission bits
  SystemTime mod_time;
  bool is_dir = false;

  uint32_t Perm() const { return mode & 07777; }
};

// One entry of a directory listing. `type` holds the file type bits (S_IFMT) of
// the entry itself (links not followed), as does `info`.
struct DirEntry {
  std::string name;
  bool is_dir = false;
  uint32_t type = 0;
  FileInfo info;
};

// A readable stream owned by the caller; it is closed by Close() or on destruction.
class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  // Reads up to `n` bytes into `buf`; 0 means end of file.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  virtual Error Close() = 0;
};

// A writable stream owned by the caller; it is closed by Close() (which reports
// errors) or on destruction (which ignores them).
class WriteCloser {
 public:
  virtual ~WriteCloser() = default;
  // Writes all of `data` or fails.
  virtual Error Write(std::string_view data) = 0;
  virtual Error Close() = 0;
};

// An open readable file that can also report its own information.
class File : public ReadCloser {
 public:
  virtual Result<FileInfo> Stat() const = 0;
};

// Reads a stream to its end.
inline Result<std::string> ReadAll(ReadCloser& r) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// A file store addressed by slash-separated paths. Implementations may be used
// from any number of threads at once.
class Medium {
 public:
  virtual ~Medium() = default;

  // Opens for appending (created if missing); the caller closes the stream.
  virtual Result<std::unique_ptr<WriteCloser>> Append(std::string_view path) = 0;
  // Creates or truncates; the caller closes the stream.
  virtual Result<std::unique_ptr<WriteCloser>> Create(std::string_view path) = 0;
  // Removes a file or an empty directory.
  virtual Error Delete(std::string_view path) = 0;
  // Removes a path and everything under it; a missing path is success.
  virtual Error DeleteAll(std::string_view path) = 0;
  // Creates a directory and its missing parents; an existing directory is success.
  virtual Error EnsureDir(std::string_view path) = 0;
  virtual bool Exists(std::string_view path) = 0;
  virtual Result<std::string> FileGet(std::string_view path) = 0;
  virtual Error FileSet(std::string_view path, std::string_view content) = 0;
  virtual bool IsDir(std::string_view path) = 0;
  virtual bool IsFile(std::string_view path) = 0;
  // The directory's entries sorted by name.
  virtual Result<std::vector<DirEntry>> List(std::string_view path) = 0;
  virtual Result<std::unique_ptr<File>> Open(std::string_view path) = 0;
  virtual Result<std::string> Read(std::string_view path) = 0;
  virtual Result<std::unique_ptr<ReadCloser>> ReadStream(std::string_view path) = 0;
  virtual Error Rename(std::string_view old_path, std::string_view new_path) = 0;
  virtual Result<FileInfo> Stat(std::string_view path) = 0;
  virtual Error Write(std::string_view path, std::string_view content) = 0;
  virtual Result<std::unique_ptr<WriteCloser>> WriteStream(std::string_view path) = 0;
};

// The default medium: the local file system rooted at "/", built once on first
// use (or at start-up). Null only if it could not be built, which is logged.
std::shared_ptr<Medium> Local();

}  // namespace tamo::io
