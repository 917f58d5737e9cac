#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/jobrunner/types.h"
#include "base/result.h"
#include "scm/forge/client.h"

namespace tamo::jobrunner::forgejo {

// The job source that reads epics (open issues labelled "epic" whose body is a
// checklist of child issues) from Forgejo repositories and reports outcomes as
// comments on the epic. Polls keep nothing and may run from several threads at
// once; reports remember, per epic, what the epic was last told of each child.
// A poll reads up to `concurrency` repositories at once, and within one
// repository the commit statuses side by side; a forge that answers 429 or 503
// meanwhile gets half as many repositories at once for the rest of that poll.
class ForgejoSource : public JobSource {
 public:
  static constexpr size_t kDefaultConcurrency = 8;

  // `repos` are "owner/name" entries in polling order; `forge` must outlive the source.
  ForgejoSource(std::vector<std::string> repos, const forge::Client& forge,
                size_t concurrency = kDefaultConcurrency)
      : repos_(std::move(repos)), forge_(&forge), concurrency_(std::max<size_t>(concurrency, 1)) {}

  std::string Name() const override { return "forgejo"; }
  // The signals of every repository, in repository order and each repository's
  // in its own order; failures are logged and skipped, never returned.
  Result<std::vector<PipelineSignal>> Poll(const Context& ctx) override;
  // Repository names compare without regard to case, as the forge's do.
  bool Polls(std::string_view repo) const override;
  Result<std::vector<PipelineSignal>> PollRepo(const Context& ctx, std::string_view repo) override;
  // Posts "**jobrunner** `action` succeeded|failed for #child (PR #pr)" (and the
  // error as a code block) on the epic of the result's repository, unless the
  // last such report for that child, by the forge user of this client, says the
  // same (an action retried every cycle is reported once). The earlier reports
  // are read from the epic's comments once per epic, then kept up to date.
  tamo::Error Report(const Context& ctx, const ActionResult* result) override;

  // One repository's signals: epics among all open issues, in listing order,
  // each with its unchecked children in checklist order (a child listed twice
  // counts once). An open pull request whose mergeability the forge has not
  // worked out yet yields no signal; an unlinked child yields a coding signal
  // when it is open and assigned.
  Result<std::vector<PipelineSignal>> pollRepo(const std::string& owner,
                                               const std::string& repo) const;

 private:
  // What the epic was last told per child, or null when that cannot be read.
  std::map<int64_t, std::string>* lastReports(const std::string& owner, const std::string& repo,
                                              int64_t epic);

  std::vector<std::string> repos_;
  const forge::Client* forge_;
  size_t concurrency_;
  std::mutex mu_;     // guards the two below and serialises reports
  std::string self_;  // the forge user's login, once read
  std::map<std::string, std::map<int64_t, std::string>> reports_;  // "o/r#epic" -> child -> text
};

inline std::unique_ptr<ForgejoSource> New(std::vector<std::string> repos,
                                          const forge::Client& forge,
                                          size_t concurrency = ForgejoSource::kDefaultConcurrency) {
  return std::make_unique<ForgejoSource>(std::move(repos), forge, concurrency);
}

// Splits "owner/name" at the first "/"; both parts must be non-empty.
Result<std::pair<std::string, std::string>> splitRepo(std::string_view full);

// The comment text Report posts for `result`.
std::string reportText(const ActionResult& result);
// The child a report comment is about, or nullopt for another comment.
std::optional<int64_t> reportedChild(std::string_view body);

}  // namespace tamo::jobrunner::forgejo
