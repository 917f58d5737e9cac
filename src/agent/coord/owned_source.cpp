#include "agent/coord/owned_source.h"

#include "log/log.h"

namespace tamo::coord {

using jobrunner::PipelineSignal;

Result<std::vector<PipelineSignal>> OwnedSource::Poll(const Context& ctx) {
  coord_.ReleasePending();
  std::vector<PipelineSignal> all;
  if (!coord_.MayAct()) return all;
  for (const std::string& repo : coord_.Held()) {
    if (!inner_.Polls(repo)) continue;
    auto signals = inner_.PollRepo(ctx, repo);
    if (!signals) {
      log::Error("poll repo failed", "repo", repo, "err", signals.error());
      continue;
    }
    for (auto& s : *signals) all.push_back(std::move(s));
  }
  return all;
}

bool OwnedSource::Polls(std::string_view repo) const {
  return coord_.Holds(repo) && inner_.Polls(repo);
}

Result<std::vector<PipelineSignal>> OwnedSource::PollRepo(const Context& ctx,
                                                          std::string_view repo) {
  if (!coord_.Holds(repo) || !coord_.MayAct()) return std::vector<PipelineSignal>{};
  return inner_.PollRepo(ctx, repo);
}

Error OwnedSource::Report(const Context& ctx, const jobrunner::ActionResult* result) {
  if (!coord_.MayAct()) return NewError("coordination: not acting, the report waits");
  return inner_.Report(ctx, result);
}

Result<jobrunner::ActionResult> FencedHandler::Execute(const Context& ctx,
                                                       const PipelineSignal& signal) {
  if (!coord_.MayAct()) return Fail(NewError("coordination: lease not confirmed; not acting"));
  return inner_.Execute(ctx, signal);
}

}  // namespace tamo::coord
