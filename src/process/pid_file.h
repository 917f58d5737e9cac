#pragma once

#include <mutex>
#include <string>

#include "base/error.h"

namespace tamo::process {

// A PID file that keeps a second instance from starting. Between processes the
// file's content and a liveness probe are the only arbitration (no file lock).
class PIDFile {
 public:
  explicit PIDFile(std::string path) : path_(std::move(path)) {}

  // Claims the file for this process. Fails with "another instance is running
  // (PID n)" when the file names a live instance of this program (this process
  // included); a PID reused by an unrelated process, stale, unparsable or
  // non-positive contents are replaced.
  Error Acquire();
  // Deletes the file; a missing file is an error (ErrNotExist).
  Error Release();

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::mutex mu_;
};

}  // namespace tamo::process
