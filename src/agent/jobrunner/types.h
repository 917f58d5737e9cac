#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time_format.h"

namespace tamo::jobrunner {

// One observed state: a child issue of an epic, with its pull request's state or,
// when there is none yet, what an agent needs to write the code.
struct PipelineSignal {
  int64_t EpicNumber = 0;
  int64_t ChildNumber = 0;
  int64_t PRNumber = 0;  // 0 when the child has no pull request
  std::string RepoOwner;
  std::string RepoName;
  std::string PRState;  // "OPEN", "MERGED", "CLOSED"; empty without a pull request
  bool IsDraft = false;
  std::string Mergeable;    // "MERGEABLE", "CONFLICTING", "UNKNOWN"
  std::string CheckStatus;  // "SUCCESS", "FAILURE", "PENDING"
  int64_t ThreadsTotal = 0;
  int64_t ThreadsResolved = 0;
  std::string LastCommitSHA;
  SystemTime LastCommitAt{};
  SystemTime LastReviewAt{};
  bool NeedsCoding = false;  // assigned child without a pull request
  std::string Assignee;
  std::string IssueTitle;
  std::string IssueBody;
  std::string Type;
  bool Success = false;
  std::string Error;
  std::string Message;

  std::string RepoFullName() const { return RepoOwner + "/" + RepoName; }
  bool HasUnresolvedThreads() const { return ThreadsResolved < ThreadsTotal; }
};

// The outcome of one handler execution; the poller fills the epic, child, cycle
// and duration before journalling and reporting it.
struct ActionResult {
  std::string Action;
  std::string RepoOwner;
  std::string RepoName;
  int64_t EpicNumber = 0;
  int64_t ChildNumber = 0;
  int64_t PRNumber = 0;
  bool Success = false;
  std::string Error;  // empty on success
  SystemTime Timestamp{};
  std::chrono::nanoseconds Duration{0};
  int64_t Cycle = 0;
};

// A producer of signals. Poll and Report may be called from two cycles at once.
class JobSource {
 public:
  virtual ~JobSource() = default;
  // A short fixed name for log lines.
  virtual std::string Name() const = 0;
  // The signals observed now.
  virtual Result<std::vector<PipelineSignal>> Poll(const Context& ctx) = 0;
  // Whether `repo` ("owner/name") is one of the repositories the source polls.
  virtual bool Polls(std::string_view repo) const {
    (void)repo;
    return false;
  }
  // The signals of that one repository now; none when the source does not poll it.
  virtual Result<std::vector<PipelineSignal>> PollRepo(const Context& ctx, std::string_view repo) {
    (void)ctx;
    (void)repo;
    return std::vector<PipelineSignal>{};
  }
  // Publishes the outcome of an action; a null result is nothing to report.
  virtual tamo::Error Report(const Context& ctx, const ActionResult* result) = 0;
};

// What Execute returns when a closer look at the forge shows nothing to do (the
// request it would make stands already): nothing is journalled or reported.
inline const Error& ErrNoAction() {
  static const Error e = NewError("no action needed");
  return e;
}

// One kind of action on a signal. Match is pure (no remote operation); Execute
// returns a result (journalled and reported, successful or not) or an error
// (only logged). Handlers may run from two cycles at once.
class JobHandler {
 public:
  virtual ~JobHandler() = default;
  virtual Result<ActionResult> Execute(const Context& ctx, const PipelineSignal& signal) = 0;
  virtual bool Match(const PipelineSignal& signal) const = 0;
  virtual std::string Name() const = 0;
};

}  // namespace tamo::jobrunner
