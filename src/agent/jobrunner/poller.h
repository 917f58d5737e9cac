#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/jobrunner/journal.h"
#include "agent/jobrunner/types.h"
#include "base/context.h"
#include "base/error.h"

namespace tamo::jobrunner {

// What one poll cycle came to.
struct CycleOutcome {
  int64_t Cycle = 0;
  std::string Repo;  // the one repository of a webhook-driven cycle; empty for a full one
  bool DryRun = false;
  size_t Sources = 0;        // sources asked
  size_t FailedSources = 0;  // sources whose poll failed
  size_t Signals = 0;        // signals from the sources that could be polled
  size_t Actions = 0;        // signals a handler acted on (or, dry-run, would have)
  size_t FailedActions = 0;  // actions that failed or could not be recorded
};

// Drives poll cycles: polls each source, lets the first matching handler act on
// each signal, journals the result and reports it back to its source. The poller
// does not own its sources, handlers or journal; they must outlive it. All
// methods may be called from any thread. Cycles never overlap: a cycle asked
// for while another runs waits for it to end, then runs.
//
// The journal is the record of every action, so while it cannot be written the
// poller acts on nothing: once an append fails, no source is polled, no handler
// executed and no result reported (results not yet reported wait) until the
// journal takes its kept lines again.
class Poller {
 public:
  // An interval of zero or less becomes 60 seconds; the list orders are kept
  // (handler order is priority). `journal` may be null (no journal).
  Poller(std::vector<JobSource*> sources, std::vector<JobHandler*> handlers, Journal* journal,
         std::chrono::nanoseconds interval, bool dryRun);

  // Runs a cycle at once, then one per interval until `ctx` ends; returns the
  // context's error then. Ticks missed during a long cycle collapse into one.
  tamo::Error Run(const Context& ctx);
  // Runs exactly one cycle, after the one in progress if any; no failure of a
  // source, handler, journal or report makes it fail. When `ctx` ends first, it
  // returns the context's error without running; when `ctx` ends during the
  // cycle, no further signal is acted on.
  tamo::Error RunOnce(const Context& ctx);
  // Runs one cycle over the single repository `repo` ("owner/name") of the
  // sources that poll it (a forge's webhook says it changed); nothing when none does.
  tamo::Error RunRepoOnce(const Context& ctx, std::string_view repo);

  // The number of cycles started so far.
  int64_t Cycle() const;
  // Whether a cycle is running now.
  bool Busy() const;
  bool DryRun() const;
  // Takes effect at the start of the next cycle.
  void SetDryRun(bool value);
  std::chrono::nanoseconds Interval() const { return interval_; }
  // `hook` is called at the end of every cycle, on the thread that ran it.
  void OnCycleDone(std::function<void(const CycleOutcome&)> hook);

 private:
  // Waits for the cycle in progress, then runs one.
  tamo::Error runAlone(const Context& ctx, const std::string_view* repo);
  void runCycle(const Context& ctx, const std::string_view* repo);
  void pollSources(const Context& ctx, const std::vector<JobSource*>& sources,
                   const std::string_view* repo, int64_t cycle, bool dryRun, CycleOutcome& outcome);
  // Adds what became of `signal` to `outcome`.
  void handleSignal(const Context& ctx, JobSource& source, const PipelineSignal& signal,
                    int64_t cycle, bool dryRun, CycleOutcome& outcome);
  // False while the journal keeps lines it could not write; resumes (and sends
  // the reports held back) once they are written. Only the running cycle calls it.
  bool journalWritable(const Context& ctx);

  struct HeldReport {
    JobSource* source;
    ActionResult result;
  };

  mutable std::shared_mutex mu_;
  std::vector<JobSource*> sources_;
  std::vector<JobHandler*> handlers_;
  Journal* journal_;
  std::chrono::nanoseconds interval_;
  bool dry_run_;
  int64_t cycle_ = 0;
  std::function<void(const CycleOutcome&)> on_cycle_done_;

  mutable std::mutex cycle_mu_;
  std::condition_variable cycle_cv_;
  bool cycle_running_ = false;
  // Owned by the running cycle.
  bool journal_paused_ = false;
  std::vector<HeldReport> held_reports_;
};

// The poller as a shared object (the control server and the poll loop share one).
std::shared_ptr<Poller> NewPoller(std::vector<JobSource*> sources,
                                  std::vector<JobHandler*> handlers, Journal* journal,
                                  std::chrono::nanoseconds interval, bool dryRun);

}  // namespace tamo::jobrunner
