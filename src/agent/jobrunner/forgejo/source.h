#pragma once

#include <memory>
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
// comments on the epic. Stateless: polls may run from several threads at once.
class ForgejoSource : public JobSource {
 public:
  // `repos` are "owner/name" entries in polling order; `forge` must outlive the source.
  ForgejoSource(std::vector<std::string> repos, const forge::Client& forge)
      : repos_(std::move(repos)), forge_(&forge) {}

  std::string Name() const override { return "forgejo"; }
  // The signals of every repository; failures are logged and skipped, never returned.
  Result<std::vector<PipelineSignal>> Poll(const Context& ctx) override;
  // Repository names compare without regard to case, as the forge's do.
  bool Polls(std::string_view repo) const override;
  Result<std::vector<PipelineSignal>> PollRepo(const Context& ctx, std::string_view repo) override;
  // Posts "**jobrunner** `action` succeeded|failed for #child (PR #pr)" (and the
  // error as a code block) on the epic of the result's repository.
  tamo::Error Report(const Context& ctx, const ActionResult* result) override;

  // One repository's signals: epics among the first 50 open issues, in listing
  // order, each with its unchecked children in checklist order.
  Result<std::vector<PipelineSignal>> pollRepo(const std::string& owner,
                                               const std::string& repo) const;

 private:
  std::vector<std::string> repos_;
  const forge::Client* forge_;
};

inline std::unique_ptr<ForgejoSource> New(std::vector<std::string> repos,
                                          const forge::Client& forge) {
  return std::make_unique<ForgejoSource>(std::move(repos), forge);
}

// Splits "owner/name" at the first "/"; both parts must be non-empty.
Result<std::pair<std::string, std::string>> splitRepo(std::string_view full);

// The comment text Report posts for `result`.
std::string reportText(const ActionResult& result);

}  // namespace tamo::jobrunner::forgejo
