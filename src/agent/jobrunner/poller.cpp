#include "agent/jobrunner/poller.h"

#include <mutex>

#include "log/log.h"

namespace tamo::jobrunner {

Poller::Poller(std::vector<JobSource*> sources, std::vector<JobHandler*> handlers, Journal* journal,
               std::chrono::nanoseconds interval, bool dryRun)
    : sources_(std::move(sources)),
      handlers_(std::move(handlers)),
      journal_(journal),
      interval_(interval <= std::chrono::nanoseconds::zero() ? std::chrono::seconds(60) : interval),
      dry_run_(dryRun) {}

std::shared_ptr<Poller> NewPoller(std::vector<JobSource*> sources,
                                  std::vector<JobHandler*> handlers, Journal* journal,
                                  std::chrono::nanoseconds interval, bool dryRun) {
  return std::make_shared<Poller>(std::move(sources), std::move(handlers), journal, interval,
                                  dryRun);
}

int64_t Poller::Cycle() const {
  std::shared_lock lock(mu_);
  return cycle_;
}

bool Poller::Busy() const {
  std::lock_guard lock(cycle_mu_);
  return cycle_running_;
}

bool Poller::DryRun() const {
  std::shared_lock lock(mu_);
  return dry_run_;
}

void Poller::SetDryRun(bool value) {
  std::unique_lock lock(mu_);
  dry_run_ = value;
}

void Poller::OnCycleDone(std::function<void(const CycleOutcome&)> hook) {
  std::unique_lock lock(mu_);
  on_cycle_done_ = std::move(hook);
}

Error Poller::Run(const Context& ctx) {
  if (Error e = RunOnce(ctx)) return e;
  using Clock = std::chrono::steady_clock;
  // Ticks fall due on a fixed grid from here; at most one is ever pending.
  Clock::time_point next = Clock::now() + interval_;
  bool pending = false;
  for (;;) {
    if (pending) {
      pending = false;
      if (ctx.Done()) return ctx.Err();
    } else {
      const auto wait = next - Clock::now();
      if (ctx.WaitFor(wait > Clock::duration::zero() ? wait : Clock::duration::zero())) {
        return ctx.Err();
      }
      next += interval_;
    }
    if (Error e = RunOnce(ctx)) return e;
    const auto now = Clock::now();
    if (next <= now) {
      pending = true;
      while (next <= now) next += interval_;
    }
  }
}

Error Poller::RunOnce(const Context& ctx) { return runAlone(ctx, nullptr); }

Error Poller::RunRepoOnce(const Context& ctx, std::string_view repo) {
  return runAlone(ctx, &repo);
}

Error Poller::runAlone(const Context& ctx, const std::string_view* repo) {
  {
    // Registered before the lock is taken: an ended context runs it at once.
    auto wake = ctx.OnDone([this] {
      std::lock_guard lock(cycle_mu_);
      cycle_cv_.notify_all();
    });
    std::unique_lock lock(cycle_mu_);
    cycle_cv_.wait(lock, [&] { return !cycle_running_ || ctx.Done(); });
    if (ctx.Done()) return ctx.Err();
    cycle_running_ = true;
  }
  runCycle(ctx, repo);
  {
    std::lock_guard lock(cycle_mu_);
    cycle_running_ = false;
  }
  cycle_cv_.notify_all();
  return {};
}

void Poller::runCycle(const Context& ctx, const std::string_view* repo) {
  std::vector<JobSource*> sources;
  std::function<void(const CycleOutcome&)> done;
  {
    std::shared_lock lock(mu_);
    for (JobSource* s : sources_) {
      if (repo == nullptr || s->Polls(*repo)) sources.push_back(s);
    }
    done = on_cycle_done_;
  }
  if (repo != nullptr && sources.empty()) return;

  int64_t cycle = 0;
  bool dryRun = false;
  {
    std::unique_lock lock(mu_);
    cycle = ++cycle_;
    dryRun = dry_run_;
  }
  if (repo == nullptr) {
    log::Info("poller cycle starting", "cycle", cycle);
  } else {
    log::Info("poller cycle starting", "cycle", cycle, "repo", *repo);
  }
  CycleOutcome outcome{.Cycle = cycle,
                       .Repo = repo == nullptr ? std::string() : std::string(*repo),
                       .DryRun = dryRun,
                       .Sources = sources.size()};
  if (journalWritable(ctx)) pollSources(ctx, sources, repo, cycle, dryRun, outcome);
  if (done) done(outcome);
}

void Poller::pollSources(const Context& ctx, const std::vector<JobSource*>& sources,
                         const std::string_view* repo, int64_t cycle, bool dryRun,
                         CycleOutcome& outcome) {
  for (JobSource* source : sources) {
    if (ctx.Done()) return;
    auto signals = repo == nullptr ? source->Poll(ctx) : source->PollRepo(ctx, *repo);
    if (!signals) {
      log::Error("poll failed", "source", source->Name(), "err", signals.error());
      ++outcome.FailedSources;
      continue;
    }
    log::Info("polled source", "source", source->Name(), "signals", signals->size());
    outcome.Signals += signals->size();
    for (const PipelineSignal& signal : *signals) {
      if (ctx.Done()) return;
      handleSignal(ctx, *source, signal, cycle, dryRun, outcome);
    }
  }
}

bool Poller::journalWritable(const Context& ctx) {
  if (!journal_paused_) return true;
  if (journal_->Retry()) return false;
  journal_paused_ = false;
  log::Info("journal written again, actions resume");
  std::vector<HeldReport> held;
  held.swap(held_reports_);
  for (auto& h : held) {
    if (Error e = h.source->Report(ctx, &h.result)) {
      log::Error("source report failed", "source", h.source->Name(), "err", e);
    }
  }
  return true;
}

void Poller::handleSignal(const Context& ctx, JobSource& source, const PipelineSignal& signal,
                          int64_t cycle, bool dryRun, CycleOutcome& outcome) {
  std::vector<JobHandler*> handlers;
  {
    std::shared_lock lock(mu_);
    handlers = handlers_;
  }
  JobHandler* chosen = nullptr;
  for (JobHandler* h : handlers) {
    if (h->Match(signal)) {
      chosen = h;
      break;
    }
  }
  if (chosen == nullptr) {
    log::Debug("no matching handler", "epic", signal.EpicNumber, "child", signal.ChildNumber);
    return;
  }
  const std::string name = chosen->Name();
  if (dryRun) {
    ++outcome.Actions;
    log::Info("dry-run: would execute", "handler", name, "epic", signal.EpicNumber, "child",
              signal.ChildNumber, "pr", signal.PRNumber);
    return;
  }

  // An earlier append of this cycle may have failed.
  if (!journalWritable(ctx)) return;
  const auto start = std::chrono::steady_clock::now();
  auto result = chosen->Execute(ctx, signal);
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - start);
  if (!result && Is(result.error(), ErrNoAction())) {
    log::Debug("no action needed", "handler", name, "epic", signal.EpicNumber, "child",
               signal.ChildNumber);
    return;
  }
  ++outcome.Actions;
  if (!result || !result->Success) ++outcome.FailedActions;
  if (!result) {
    log::Error("handler execution failed", "handler", name, "epic", signal.EpicNumber, "child",
               signal.ChildNumber, "err", result.error());
    return;
  }
  result->Cycle = cycle;
  result->EpicNumber = signal.EpicNumber;
  result->ChildNumber = signal.ChildNumber;
  result->Duration = elapsed;

  // The journal comes first so that the action is on record even if the report fails.
  bool hold = false;
  if (journal_ != nullptr) {
    if (Error e = journal_->Append(&signal, &*result)) {
      log::Error("journal append failed", "err", e);
      // The journal keeps the line when the disk failed (not for a refused
      // name): nothing more happens on the forge until it is written.
      if (journal_->Err()) {
        journal_paused_ = true;
        hold = true;
        if (result->Success) ++outcome.FailedActions;
        log::Error("journal cannot be written: forge and ssh actions paused", "err", e);
      }
    }
  }
  if (hold) {
    held_reports_.push_back({&source, *result});
  } else if (Error e = source.Report(ctx, &*result)) {
    log::Error("source report failed", "source", source.Name(), "err", e);
  }
  log::Info("handler executed", "handler", name, "action", result->Action, "success",
            result->Success, "duration", elapsed);
}

}  // namespace tamo::jobrunner
