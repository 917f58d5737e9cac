#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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
  // touched, and a failed write restores the file to its length before it, so
  // the file never holds part of a line. A line that could not be written
  // (directory, open or write failed) is kept and written first by the next
  // Append or Retry, so entries keep their order and none is lost.
  tamo::Error Append(const PipelineSignal* signal, const ActionResult* result);

  // Writes the kept lines; success when none is left.
  tamo::Error Retry();
  // The error of the last failed write while lines are kept; success otherwise.
  tamo::Error Err() const;
  // The kept lines, oldest first.
  std::vector<std::string> Unwritten() const;

  const std::string& BaseDir() const { return base_dir_; }

 private:
  explicit Journal(std::string baseDir) : base_dir_(std::move(baseDir)) {}

  struct Line {
    std::string dir;   // absolute
    std::string path;  // absolute
    std::string text;  // with its line feed
  };
  // Writes `line` whole or not at all; needs mu_.
  tamo::Error writeLine(const Line& line);
  // Writes the kept lines in order, stopping at the first failure; needs mu_.
  tamo::Error flushLocked();

  std::string base_dir_;
  mutable std::mutex mu_;
  std::vector<Line> unwritten_;
  tamo::Error err_;
};

// The entry line (compact JSON and a line feed) Append writes for an action.
std::string journalLine(const PipelineSignal& signal, const ActionResult& result);

// Accepts one directory name (a letter or digit, then letters, digits, ".", "_"
// or "-") and returns it, or a "journal.sanitizePathComponent: ..." error.
Result<std::string> sanitizePathComponent(std::string_view value);

}  // namespace tamo::jobrunner
