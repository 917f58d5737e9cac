#include "ide/headless/headless.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>

#include "agent/jobrunner/forgejo/source.h"
#include "agent/jobrunner/handlers/dispatch.h"
#include "agent/jobrunner/handlers/enable_auto_merge.h"
#include "agent/jobrunner/handlers/publish_draft.h"
#include "agent/jobrunner/handlers/resolve_threads.h"
#include "agent/jobrunner/handlers/send_fix_command.h"
#include "agent/jobrunner/handlers/tick_parent.h"
#include "agent/jobrunner/journal.h"
#include "agent/jobrunner/poller.h"
#include "agent/orchestrator/config.h"
#include "base/plain_log.h"
#include "config/config.h"
#include "ide/entry/entry.h"
#include "ide/entry/repo_list.h"
#include "ide/guard/loopback_guard.h"
#include "ide/headless/headless_coord.h"
#include "ide/headless/headless_mcp.h"
#include "ide/headless/headless_webhook.h"
#include "process/daemon.h"
#include "scm/forge/client.h"
#include "scm/forge/config.h"
#include "system/notify/notify.h"
#include "system/signals.h"

namespace tamo::ide {
namespace {

constexpr auto kPollInterval = std::chrono::seconds(60);
// From the signal to exit: the work in flight (a dispatch completing or being
// undone) gets this long, the daemon's own stop the rest of its 30 s.
constexpr auto kShutdownDrain = std::chrono::seconds(25);

std::string HomePath(std::initializer_list<const char*> parts) {
  const char* home = std::getenv("HOME");
  std::filesystem::path p = home ? home : "";
  for (const char* part : parts) p /= part;
  return p.string();
}

// Everything the background tasks use. It is never freed: a task that outlives
// the shutdown drain still uses it until the process exits.
struct Assembly {
  std::unique_ptr<jobrunner::Journal> journal;
  std::optional<forge::Client> forge;
  std::unique_ptr<jobrunner::forgejo::ForgejoSource> source;
  std::vector<std::unique_ptr<jobrunner::JobHandler>> handlers;
  std::shared_ptr<jobrunner::Poller> poller;
  std::unique_ptr<config::Config> store;
  std::unique_ptr<HeadlessWebhooks> webhooks;
  std::unique_ptr<HeadlessCoordination> coordination;
};

// The service status line after a cycle: its number and what it came to.
std::string CycleStatus(const jobrunner::CycleOutcome& o) {
  std::string text = fmt::format("cycle {}{}{}: {} signals, {} actions", o.Cycle,
                                 o.Repo.empty() ? "" : " of " + o.Repo,
                                 o.DryRun ? " (dry run)" : "", o.Signals, o.Actions);
  if (o.FailedActions > 0) text += fmt::format(", {} failed", o.FailedActions);
  if (o.FailedSources > 0) {
    text += fmt::format(", {} of {} sources failed to poll", o.FailedSources, o.Sources);
  }
  return text;
}

// A text setting of the configuration file (or its TAMO_CONFIG_ variable), or `fallback`.
std::string Setting(const config::Config* store, std::string_view key, std::string fallback) {
  std::string value;
  if (store != nullptr && !store->Get(key, value) && !value.empty()) return value;
  return fallback;
}

// How many repositories a poll reads at once: "agentci.poll_concurrency", a
// whole number of at least one, else the source's default.
size_t PollConcurrency(const config::Config* store) {
  int64_t n = 0;
  if (store == nullptr || store->Get("agentci.poll_concurrency", n)) {
    return jobrunner::forgejo::ForgejoSource::kDefaultConcurrency;
  }
  if (n < 1) {
    PlainLog(fmt::format("agentci.poll_concurrency must be at least 1, not {}; using {}", n,
                         jobrunner::forgejo::ForgejoSource::kDefaultConcurrency));
    return jobrunner::forgejo::ForgejoSource::kDefaultConcurrency;
  }
  return static_cast<size_t>(n);
}

}  // namespace

void startHeadless(const std::vector<std::string>& args) {
  PlainLog("Starting Tamo IDE in headless mode...");

  auto signals = system::SignalContext::Notify(Context::Background());
  if (!signals) PlainFatalf("Failed to register for signals: {}", signals.error().Text());
  const Context shutdown = (*signals)->Ctx();

  auto* a = new Assembly();
  auto journal = jobrunner::Journal::NewJournal(HomePath({".tamo", "journal"}));
  if (!journal) PlainFatalf("Failed to create journal: {}", journal.error().Text());
  a->journal = std::move(*journal);

  auto forge_cfg = forge::ResolveConfig("", "");
  forge::ResolvedConfig resolved = forge_cfg ? *forge_cfg : forge::ResolvedConfig{};
  // Every forge request, the version check included, ends at its deadlines
  // or at the shutdown signal.
  auto forge_client =
      forge::New(resolved.URL, resolved.Token,
                 {.timeout = resolved.Timeout,
                  .connect_timeout = std::min(resolved.ConnectTimeout, resolved.Timeout),
                  .ctx = shutdown});
  if (!forge_client && shutdown.Done()) {
    PlainLog("Shutting down...");
    (*signals)->Release();
    return;
  }
  if (!forge_client) PlainFatalf("Failed to create forge client: {}", forge_client.error().Text());
  a->forge.emplace(std::move(*forge_client));
  const forge::Client& forge = *a->forge;

  const char* repos_env = std::getenv("TAMO_REPOS");
  std::vector<std::string> repos = RepoList(repos_env ? repos_env : "");
  if (auto store = config::New()) a->store = std::move(*store);
  a->source = jobrunner::forgejo::New(repos, forge, PollConcurrency(a->store.get()));
  namespace h = jobrunner::handlers;
  a->handlers.push_back(h::NewPublishDraftHandler(forge));
  a->handlers.push_back(h::NewSendFixCommandHandler(forge));
  a->handlers.push_back(h::NewDismissReviewsHandler(forge));
  a->handlers.push_back(h::NewEnableAutoMergeHandler(forge));
  a->handlers.push_back(h::NewTickParentHandler(forge));

  orchestrator::Roster roster;
  orchestrator::VarnetConfig varnet;
  if (a->store) {
    if (auto agents = orchestrator::LoadActiveAgents(*a->store)) roster = std::move(*agents);
    varnet = orchestrator::LoadVarnetConfig(*a->store);
  }
  orchestrator::Spinner spinner = orchestrator::NewSpinner(varnet, roster);
  PlainLogf("Loaded {} agent targets. Strategy: {}", spinner.Agents.size(),
            spinner.Config.Strategy);

  a->handlers.push_back(
      h::NewDispatchHandler(forge, resolved.URL, resolved.Token, std::move(spinner)));

  const bool dry_run = HasFlag(args, "--dry-run");
  std::vector<jobrunner::JobHandler*> handlers;
  for (auto& h : a->handlers) handlers.push_back(h.get());
  jobrunner::JobSource* source = a->source.get();
  // With other daemons on the same forge: only the repositories this one holds,
  // and only while its lease is confirmed.
  auto coordination = HeadlessCoordination::Start(a->store.get(), repos, *source, handlers);
  if (!coordination) PlainFatalf("Failed to start coordination: {}", coordination.error().Text());
  a->coordination = std::move(*coordination);
  if (a->coordination) {
    source = a->coordination->Source();
    handlers = a->coordination->Handlers();
  }
  a->poller = jobrunner::NewPoller({source}, handlers, a->journal.get(), kPollInterval, dry_run);
  auto poller = a->poller;
  // The service manager sees each cycle's outcome; its watchdog is fed while
  // cycles complete, so a hung cycle gets the service restarted.
  poller->OnCycleDone([](const jobrunner::CycleOutcome& o) {
    system::notify::Status(CycleStatus(o));
    // Only full cycles (the poll loop's) feed the watchdog: webhook-driven
    // ones say nothing of whether the loop still turns.
    if (o.Repo.empty()) system::notify::Watchdog();
  });
  if (a->coordination) a->coordination->Attach(poller, shutdown);

  process::DaemonOptions opts;
  opts.pid_file = HomePath({".tamo", "tamo-ide.pid"});
  // Several daemons on one machine each need their own two ports.
  opts.health_addr = Setting(a->store.get(), "health.listen", "127.0.0.1:9878");
  if (a->coordination) opts.health_checks.push_back(a->coordination->Check());
  // The health port answers only requests addressed to the loopback by name,
  // which keeps DNS-rebinding pages out.
  opts.health_guard = [](const net::Request& req, net::Response& resp) {
    if (IsLoopbackHost(req.host.empty() ? req.headers.Get("Host") : req.host)) return true;
    net::PlainError(resp, "forbidden", 403);
    return false;
  };
  // While the journal cannot be written the poller does nothing, and says so here.
  opts.health_checks.push_back([journal = a->journal.get()]() -> Error {
    if (Error e = journal->Err()) return Wrap("journal cannot be written: ", e);
    return {};
  });
  auto daemon = process::NewDaemon(std::move(opts));
  if (Error err = daemon->Start()) PlainFatalf("Failed to start daemon: {}", err.Text());
  daemon->SetReady(true);

  HeadlessMCP::CoordinationStatus coordination_status;
  if (HeadlessCoordination* c = a->coordination.get()) {
    coordination_status = [c] { return c->Status(); };
  }
  const std::string control_addr = Setting(a->store.get(), "control.listen", "127.0.0.1:9877");
  auto control_up = std::make_shared<std::promise<void>>();
  auto control = std::async(std::launch::async,
                            [poller, shutdown, control_addr, coordination_status, control_up] {
                              startHeadlessMCP(poller, shutdown, control_addr, coordination_status,
                                               [control_up] { control_up->set_value(); });
                            });
  control_up->get_future().wait();

  PlainLogf("Polling {} repos every {} (dry-run: {})", repos.size(), "60s", poller->DryRun());
  a->webhooks = HeadlessWebhooks::Start(a->store.get(), poller, *source, shutdown);
  HeadlessWebhooks* webhooks = a->webhooks.get();
  // Under systemd the listeners are up now; without it nothing is sent.
  system::notify::Ready();

  auto loop = std::async(std::launch::async, [poller, shutdown, webhooks, &forge, repos] {
    if (webhooks != nullptr) webhooks->RegisterHooks(forge, repos);
    Error err = poller->Run(shutdown);
    if (err && !Is(err, ErrCanceled())) PlainLogf("Poller error: {}", err.Text());
  });

  shutdown.Wait();
  PlainLog("Shutting down...");
  system::notify::Stopping();
  const auto drain_end = std::chrono::steady_clock::now() + kShutdownDrain;
  daemon->SetReady(false);
  // The shutdown signal has cancelled every forge request and ssh command in
  // flight; what is left is a cycle finishing, or a dispatch completing or
  // being undone.
  auto hooks = std::async(std::launch::async, [a] { a->webhooks.reset(); });
  const bool drained = loop.wait_until(drain_end) == std::future_status::ready &&
                       control.wait_until(drain_end) == std::future_status::ready &&
                       hooks.wait_until(drain_end) == std::future_status::ready;
  if (!drained) PlainLog("Shutdown drain expired with work still in flight");
  (void)daemon->Stop();
  for (const std::string& line : a->journal->Unwritten()) {
    PlainLogf("Journal entry not written: {}", line.substr(0, line.size() - 1));
  }
  (*signals)->Release();
  if (!drained) {
    std::fflush(nullptr);
    std::_Exit(1);
  }
}

}  // namespace tamo::ide
