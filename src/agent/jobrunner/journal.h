#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/jobrunner/types.h"
#include "base/result.h"

namespace tamo::jobrunner {

// The permanent record of executed actions: one JSON line per action in
// <baseDir>/<owner>/<repo>/<UTC date>.jsonl. Append may be called from any
// thread; writes are serialised.
class Journal {
 public:
  // Fails with "journal.NewJournal: base directory is required" for an empty
  // directory; the directory need not exist yet.
  static Result<std::unique_ptr<Journal>> NewJournal(std::string baseDir);

  // Writes one entry for the action; every check comes before the file is
  // touched, so a failure leaves nothing half-written.
  tamo::Error Append(const PipelineSignal* signal, const ActionResult* result);

  const std::string& BaseDir() const { return base_dir_; }

 private:
  explicit Journal(std::string baseDir) : base_dir_(std::move(baseDir)) {}

  std::string base_dir_;
  std::mutex mu_;
};

// The entry line (compact JSON and a line feed) Append writes for an action.
std::string journalLine(const PipelineSignal& signal, const ActionResult& result);

// Accepts one directory name (a letter or digit, then letters, digits, ".", "_"
// or "-") and returns it, or a "journal.sanitizePathComponent: ..." error.
Result<std::string> sanitizePathComponent(std::string_view value);

}  // namespace tamo::jobrunner
