// One job-runner poll cycle against an in-memory Forgejo holding many
// repositories: wall time, forge requests made and peak memory of the job
// runner's process. The simulator runs in a child process so that its memory
// and request log are not counted. Reports; asserts nothing.
//
//   poll_bench [--repos N] [--cycles N] [--execute] [--delay-ms N] [--concurrency N]
//
// --delay-ms holds every forge answer back by N ms, a forge that far away.
// --concurrency is how many repositories a cycle reads at once (default 8).

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/jobrunner/forgejo/source.h"
#include "agent/jobrunner/handlers/enable_auto_merge.h"
#include "agent/jobrunner/handlers/publish_draft.h"
#include "agent/jobrunner/handlers/resolve_threads.h"
#include "agent/jobrunner/handlers/send_fix_command.h"
#include "agent/jobrunner/handlers/tick_parent.h"
#include "agent/jobrunner/journal.h"
#include "agent/jobrunner/poller.h"
#include "log/log.h"
#include "scm/forge/client.h"
#include "support/forge_sim/forge_sim.h"

namespace {

using namespace tamo;
constexpr const char* kToken = "bench-token";
constexpr int kEpics = 5, kChildren = 10;

// Per epic: one checked child, four open green pull requests, two merged ones,
// one conflicting, one assigned child without a pull request and one closed,
// unassigned child: 10 children, 9 of them open, so with the epic 50 open issues
// for 5 epics.
void populate(forgesim::ForgeSim& sim, int repos) {
  forgesim::User bot;
  bot.login = "bot";
  sim.AddUser(bot);
  for (int r = 0; r < repos; ++r) {
    forgesim::Repo repo;
    repo.owner = "bench";
    repo.name = fmt::format("repo-{:03}", r);
    sim.AddRepo(repo);
    int sha = 0;
    for (int e = 0; e < kEpics; ++e) {
      std::vector<int64_t> children;
      for (int c = 0; c < kChildren; ++c) {
        forgesim::Issue i;
        i.title = fmt::format("child {}.{}", e, c);
        i.body = "Some work to do.";
        if (c == 8) i.assignees = {"bot"};
        if (c == 9) i.state = "closed";
        children.push_back(sim.AddIssue("bench", repo.name, i));
      }
      std::string body = "Plan:\n";
      for (int c = 0; c < kChildren; ++c) {
        body += fmt::format("- [{}] #{}\n", c == 0 ? 'x' : ' ', children[c]);
      }
      forgesim::Issue epic;
      epic.title = fmt::format("Epic {}", e);
      epic.body = body;
      epic.labels = {"epic"};
      sim.AddIssue("bench", repo.name, epic);
      for (int c = 1; c <= 7; ++c) {
        forgesim::Issue pr;
        pr.title = fmt::format("Implement #{}", children[c]);
        pr.body = fmt::format("Closes #{}", children[c]);
        pr.head_ref = fmt::format("feature-{}-{}", e, c);
        pr.head_sha = fmt::format("{:040x}", ++sha + r * 1000);
        pr.merged = c == 5 || c == 6;
        if (pr.merged) pr.state = "closed";
        pr.mergeable = c != 7;
        sim.AddPull("bench", repo.name, pr);
        forgesim::Status st;
        st.sha = pr.head_sha;
        st.context = "ci";
        st.status = "success";
        sim.AddStatus("bench", repo.name, st);
      }
    }
  }
}

// The simulator's side: serve, and answer "count" / "clear" on the command pipe.
[[noreturn]] void runSimulator(int repos, int delayMs, int cmdFd, int replyFd) {
  forgesim::Options opts;
  opts.token = kToken;
  opts.delay = std::chrono::milliseconds(delayMs);
  forgesim::ForgeSim sim(opts);
  populate(sim, repos);
  if (Error e = sim.Start()) {
    std::fprintf(stderr, "simulator: %s\n", e.Text().c_str());
    std::_Exit(1);
  }
  std::string url = sim.URL() + "\n";
  (void)!::write(replyFd, url.data(), url.size());
  char c;
  while (::read(cmdFd, &c, 1) == 1) {
    if (c == 'c') {
      std::string n = std::to_string(sim.Requests().size()) + "\n";
      (void)!::write(replyFd, n.data(), n.size());
    } else if (c == 'x') {
      sim.ClearRequests();
      (void)!::write(replyFd, "\n", 1);
    }
  }
  sim.Stop();
  std::_Exit(0);
}

std::string readLine(int fd) {
  std::string s;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') s.push_back(c);
  return s;
}

// VmRSS of this process in kB.
long rssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The peak resident set of this process so far, in kB.
long peakKb() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Counts what the wrapped source hands to the poller.
class CountingSource : public jobrunner::JobSource {
 public:
  explicit CountingSource(jobrunner::JobSource& inner) : inner_(inner) {}
  std::string Name() const override { return inner_.Name(); }
  Result<std::vector<jobrunner::PipelineSignal>> Poll(const Context& ctx) override {
    auto r = inner_.Poll(ctx);
    signals = r ? r->size() : 0;
    return r;
  }
  Error Report(const Context& ctx, const jobrunner::ActionResult* result) override {
    ++reports;
    return inner_.Report(ctx, result);
  }
  size_t signals = 0, reports = 0;

 private:
  jobrunner::JobSource& inner_;
};

}  // namespace

int main(int argc, char** argv) {
  int repos = 100, cycles = 3, delayMs = 0;
  int concurrency = static_cast<int>(jobrunner::forgejo::ForgejoSource::kDefaultConcurrency);
  bool execute = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--repos" && i + 1 < argc)
      repos = std::atoi(argv[++i]);
    else if (a == "--cycles" && i + 1 < argc)
      cycles = std::atoi(argv[++i]);
    else if (a == "--execute")
      execute = true;
    else if (a == "--delay-ms" && i + 1 < argc)
      delayMs = std::atoi(argv[++i]);
    else if (a == "--concurrency" && i + 1 < argc)
      concurrency = std::atoi(argv[++i]);
    else {
      std::fprintf(
          stderr,
          "usage: %s [--repos N] [--cycles N] [--execute] [--delay-ms N] [--concurrency N]\n",
          argv[0]);
      return 2;
    }
  }

  int toSim[2], fromSim[2];
  if (::pipe(toSim) != 0 || ::pipe(fromSim) != 0) return 1;
  const auto setupStart = std::chrono::steady_clock::now();
  pid_t child = ::fork();
  if (child == 0) {
    ::close(toSim[1]);
    ::close(fromSim[0]);
    runSimulator(repos, delayMs, toSim[0], fromSim[1]);
  }
  ::close(toSim[0]);
  ::close(fromSim[1]);
  const std::string url = readLine(fromSim[0]);
  if (url.empty()) return 1;
  const double setupS =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - setupStart).count();
  auto requests = [&] {
    (void)!::write(toSim[1], "c", 1);
    return std::atol(readLine(fromSim[0]).c_str());
  };
  auto clear = [&] {
    (void)!::write(toSim[1], "x", 1);
    readLine(fromSim[0]);
  };

  log::Default().SetLevel(log::Level::kWarn);
  auto client = forge::New(url, kToken);
  if (!client) {
    std::fprintf(stderr, "forge client: %s\n", client.error().Text().c_str());
    return 1;
  }
  std::vector<std::string> names;
  for (int r = 0; r < repos; ++r) names.push_back(fmt::format("bench/repo-{:03}", r));
  jobrunner::forgejo::ForgejoSource forgejo(names, *client,
                                            static_cast<size_t>(std::max(concurrency, 1)));
  CountingSource source(forgejo);
  auto publish = jobrunner::handlers::NewPublishDraftHandler(*client);
  auto fix = jobrunner::handlers::NewSendFixCommandHandler(*client);
  auto dismiss = jobrunner::handlers::NewDismissReviewsHandler(*client);
  auto merge = jobrunner::handlers::NewEnableAutoMergeHandler(*client);
  auto tick = jobrunner::handlers::NewTickParentHandler(*client);
  std::vector<jobrunner::JobHandler*> handlers = {publish.get(), fix.get(), dismiss.get(),
                                                  merge.get(), tick.get()};
  const auto journalDir =
      std::filesystem::temp_directory_path() / ("poll_bench_" + std::to_string(::getpid()));
  auto journal = jobrunner::Journal::NewJournal(journalDir.string());

  std::printf(
      "simulator: %d repositories x (%d epics x %d children), %d ms per request, setup %.2f s\n",
      repos, kEpics, kChildren, delayMs, setupS);
  std::printf("job runner RSS before the first cycle: %ld kB\n", rssKb());

  // Dry-run cycles change nothing on the forge, so they can be repeated.
  jobrunner::Poller dry({&source}, handlers, journal->get(), std::chrono::seconds(60), true);
  for (int c = 1; c <= cycles; ++c) {
    clear();
    const auto t = std::chrono::steady_clock::now();
    (void)dry.RunOnce(Context::Background());
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    const long n = requests();
    std::printf(
        "dry-run cycle %d: %.3f s wall, %ld forge requests (%.2f ms each), %zu signals; "
        "peak RSS %ld kB\n",
        c, s, n, n ? 1000 * s / n : 0.0, source.signals, peakKb());
  }
  if (execute) {
    jobrunner::Poller live({&source}, handlers, journal->get(), std::chrono::seconds(60), false);
    clear();
    const auto t = std::chrono::steady_clock::now();
    (void)live.RunOnce(Context::Background());
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    std::printf(
        "executing cycle: %.3f s wall, %ld forge requests, %zu actions journalled and "
        "reported; peak RSS %ld kB\n",
        s, requests(), source.reports, peakKb());
  }
  std::filesystem::remove_all(journalDir);
  ::close(toSim[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return 0;
}
