#include "agent/jobrunner/handlers/dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <thread>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "agent/jobrunner/forge_fixture.h"
#include "agent/jobrunner/log_capture.h"
#include "agent/jobrunner/poller.h"
#include "base/json.h"
#include "support/files.h"
#include "support/result_matchers.h"
#include "support/sshd/sshd.h"

namespace tamo::jobrunner::handlers {
namespace {

using tamo::testing::HasError;
using tamo::testing::ReadFile;

namespace fs = std::filesystem;
using jobrunner::testing::LogCapture;
using tamo::testing::Sshd;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr int64_t kNow = 1772355907;  // 2026-03-01T09:05:07Z

class DispatchTest : public tamo::testing::SshdSuite<jobrunner::testing::ForgeFixture> {
 protected:
  void SetUp() override {
    SshdSuite::SetUp();
    if (HasFatalFailure()) return;
    root_ = fs::path(sshd().Dir()) / "remote" /
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    queue_ = root_ / "ai-work" / "queue";
    for (const char* d : {"queue", "active", "done"}) fs::create_directories(root_ / "ai-work" / d);
    forgesim::User bot;
    bot.login = "bot";
    sim_->AddUser(bot);
    child_ = addIssue("Add the widget", "Make <it> & \"quote\" it\nplease", {"agent-ready"});
  }
  void TearDown() override {
    ForgeFixture::TearDown();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  orchestrator::AgentConfig agent(std::string host = Sshd::kHost) const {
    orchestrator::AgentConfig a;
    a.Host = std::move(host);
    a.QueueDir = queue_.string();
    a.ForgejoUser = "bot";
    a.Model = "sonnet";
    a.Runner = "claude";
    a.Active = true;
    return a;
  }
  std::unique_ptr<DispatchHandler> handler(orchestrator::AgentConfig a,
                                           std::string strategy = "direct") {
    orchestrator::Roster roster;
    roster["worker"] = std::move(a);
    auto h = NewDispatchHandler(*forge_, "https://forge.example", kToken,
                                orchestrator::NewSpinner({strategy, 0.85, ""}, roster));
    h->SetClock([this] { return SystemTime(std::chrono::seconds(now_)); });
    return h;
  }
  PipelineSignal signal() const {
    PipelineSignal s;
    s.EpicNumber = 4;
    s.ChildNumber = child_;
    s.RepoOwner = "fendrel";
    s.RepoName = "tamo";
    s.NeedsCoding = true;
    s.Assignee = "bot";
    s.IssueTitle = "Add the widget";
    s.IssueBody = "Make <it> & \"quote\" it\nplease";
    return s;
  }
  std::string ticketName() const { return fmt::format("ticket-fendrel-tamo-{}.json", child_); }
  std::string id(int64_t at = kNow) const { return fmt::format("fendrel-tamo-{}-{}", child_, at); }
  // The token must reach the agent only inside the token file.
  void expectTokenOnlyInTokenFile(const LogCapture& logs) const {
    for (const auto& call : sshd().Calls())
      for (const auto& arg : call) EXPECT_THAT(arg, Not(HasSubstr(kToken)));
    for (const auto& line : logs.Lines()) EXPECT_THAT(line, Not(HasSubstr(kToken)));
    for (const auto& c : comments(child_)) EXPECT_THAT(c, Not(HasSubstr(kToken)));
    if (fs::exists(queue_ / ticketName())) {
      EXPECT_THAT(ReadFile(queue_ / ticketName()), Not(HasSubstr(kToken)));
    }
  }

  fs::path root_, queue_;
  int64_t child_ = 0;
  int64_t now_ = kNow;
  LogCapture logs_;
};

TEST_F(DispatchTest, WritesTicketAndPrivateTokenFileAndMarksTheIssue) {
  auto h = handler(agent());
  ASSERT_TRUE(h->Match(signal()));
  auto r = h->Execute(Context::Background(), signal());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(r->Success) << r->Error;
  EXPECT_EQ(r->Action, "dispatch");
  EXPECT_EQ(r->RepoOwner, "fendrel");
  EXPECT_EQ(r->RepoName, "tamo");
  EXPECT_EQ(r->EpicNumber, 4);
  EXPECT_EQ(r->ChildNumber, child_);
  EXPECT_EQ(r->PRNumber, 0);

  const fs::path ticket = queue_ / ticketName();
  EXPECT_EQ(ReadFile(ticket), fmt::format(R"({{
  "id": "{}",
  "repo_owner": "fendrel",
  "repo_name": "tamo",
  "issue_number": {},
  "issue_title": "Add the widget",
  "issue_body": "Make \u003cit\u003e \u0026 \"quote\" it\nplease",
  "target_branch": "new",
  "epic_number": 4,
  "forge_url": "https://forge.example",
  "forgejo_user": "bot",
  "model": "sonnet",
  "runner": "claude",
  "dual_run": false,
  "created_at": "2026-03-01T09:05:07Z"
}})",
                                          id(), child_));
  EXPECT_EQ(fs::status(ticket).permissions(), fs::perms(0644));
  const fs::path token = queue_ / (".env." + id());
  EXPECT_EQ(ReadFile(token), std::string("FORGE_TOKEN=") + kToken + "\n");
  EXPECT_EQ(fs::status(token).permissions(), fs::perms(0600));

  auto issue = sim_->GetIssue("fendrel", "tamo", child_);
  EXPECT_THAT(issue->labels, ElementsAre("in-progress"));  // agent-ready removed
  EXPECT_THAT(issue->assignees, ElementsAre("bot"));
  EXPECT_THAT(comments(child_),
              ElementsAre("Dispatched to **bot** agent queue.\nMode: **Standard**"));
  auto labels = sim_->GetRepo("fendrel", "tamo")->labels;
  auto inProgress = std::find_if(labels.begin(), labels.end(),
                                 [](const auto& l) { return l.name == "in-progress"; });
  ASSERT_NE(inProgress, labels.end());
  EXPECT_EQ(inProgress->color, "1d76db");

  // Existence check, ticket, token: three ssh calls, with the exact options.
  auto calls = sshd().Calls();
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& c : calls) {
    ASSERT_EQ(c.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(c.begin(), c.begin() + 7),
              (std::vector<std::string>{"-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes",
                                        "-o", "ConnectTimeout=10", "agent1"}));
  }
  const std::string q = queue_.string();
  EXPECT_EQ(calls[0][7], fmt::format("test -f '{0}/{1}' || test -f '{0}/../active/{1}' || "
                                     "test -f '{0}/../done/{1}'",
                                     q, ticketName()));
  EXPECT_EQ(calls[1][7],
            fmt::format("umask 077 && cat > '{0}' && chmod 644 '{0}'", ticket.string()));
  EXPECT_EQ(calls[2][7],
            fmt::format("umask 077 && cat > '{0}' && chmod 600 '{0}'", token.string()));
  expectTokenOnlyInTokenFile(logs_);
}

TEST_F(DispatchTest, VerifiedStrategyRunsDualWithAVerifier) {
  auto a = agent();
  a.DualRun = true;
  a.Model = "";  // omitted from the ticket
  auto h = handler(a, "varnet-verified");
  auto r = h->Execute(Context::Background(), signal());
  ASSERT_TRUE(r.has_value() && r->Success);
  auto v = json::Parse(ReadFile(queue_ / ticketName()));
  ASSERT_TRUE(v.has_value());
  const auto& o = v->as_object();
  EXPECT_TRUE(o.at("dual_run").as_bool());
  EXPECT_EQ(o.at("verify_model").as_string(), "gemini-1.5-pro");
  EXPECT_FALSE(o.contains("model"));
  EXPECT_THAT(comments(child_), ElementsAre("Dispatched to **bot** agent queue.\nMode: **Varnet "
                                            "Verified (Dual Run)**"));
}

TEST_F(DispatchTest, SkipsTicketsAlreadyQueuedActiveOrDone) {
  for (const char* dir : {"queue", "active", "done"}) {
    SCOPED_TRACE(dir);
    const fs::path existing = root_ / "ai-work" / dir / ticketName();
    std::ofstream(existing) << "{}";
    auto r = handler(agent())->Execute(Context::Background(), signal());
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->Success);
    EXPECT_EQ(r->RepoName, "tamo");
    EXPECT_EQ(ReadFile(existing), "{}");
    EXPECT_FALSE(fs::exists(queue_ / (".env." + id())));
    EXPECT_TRUE(comments(child_).empty());
    EXPECT_THAT(logs_.Lines(), Contains(fmt::format("[INF] ticket already queued, skipping "
                                                    "ticket=\"{}\" agent=\"bot\"",
                                                    ticketName())));
    fs::remove(existing);
    // The labels were applied again; take "in-progress" off for the next round.
    auto labels = sim_->GetRepo("fendrel", "tamo")->labels;
    for (const auto& l : labels)
      if (l.name == "in-progress") (void)forge_->RemoveIssueLabel("fendrel", "tamo", child_, l.id);
  }
}

TEST_F(DispatchTest, CompletedIssuesAreSkippedWithoutSsh) {
  // Label names compare without regard to case, as the forge's lookup does.
  for (const char* label : {"agent-completed", "AGENT-COMPLETED"}) {
    SCOPED_TRACE(label);
    const int64_t done = addIssue("done", "", {label});
    PipelineSignal s = signal();
    s.ChildNumber = done;
    sshd().ClearCalls();
    auto r = handler(agent())->Execute(Context::Background(), s);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrNoAction())) << "nothing to journal or report";
    EXPECT_TRUE(sshd().Calls().empty());
    EXPECT_THAT(logs_.Lines(),
                Contains(fmt::format("[INF] issue already processed, skipping issue={}", done)));
  }
}

// The ssh calls that wrote a ticket file.
size_t ticketTransfers(const std::vector<std::vector<std::string>>& calls) {
  size_t n = 0;
  for (const auto& c : calls)
    if (c.back().find("cat > ") != std::string::npos &&
        c.back().find("ticket-") != std::string::npos)
      ++n;
  return n;
}

TEST_F(DispatchTest, AnInProgressIssueWithoutATicketIsDispatchedAgainOnce) {
  // Labelled by a process that died before the ticket was written.
  child_ = addIssue("Add the widget", "", {"in-progress"}, {"bot"});
  auto h = handler(agent());
  auto r = h->Execute(Context::Background(), signal());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Success) << r->Error;
  EXPECT_EQ(r->RepoOwner, "fendrel");
  EXPECT_TRUE(fs::exists(queue_ / ticketName()));
  EXPECT_TRUE(fs::exists(queue_ / (".env." + id())));
  EXPECT_THAT(labels(child_), ElementsAre("in-progress"));
  EXPECT_THAT(comments(child_),
              ElementsAre("Dispatched to **bot** agent queue.\nMode: **Standard**"));
  EXPECT_TRUE(logs_.Contains("in-progress issue has no ticket, dispatching again"));

  // Later cycles of the same process trust the label: no ssh at all.
  sshd().ClearCalls();
  auto again = h->Execute(Context::Background(), signal());
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Is(again.error(), ErrNoAction())) << "skipped as already processed";
  EXPECT_TRUE(sshd().Calls().empty());

  // A restarted process asks the agent once, finds the ticket (wherever the
  // runner moved it) and writes nothing.
  fs::rename(queue_ / ticketName(), root_ / "ai-work" / "active" / ticketName());
  auto restarted = handler(agent());
  for (int cycle = 0; cycle < 2; ++cycle) {
    auto skip = restarted->Execute(Context::Background(), signal());
    ASSERT_FALSE(skip.has_value());
    EXPECT_TRUE(Is(skip.error(), ErrNoAction()));
  }
  EXPECT_EQ(sshd().Calls().size(), 1u);
  EXPECT_EQ(ticketTransfers(sshd().Calls()), 0u);
  EXPECT_EQ(comments(child_).size(), 1u);

  // An agent that cannot be asked leaves the issue as it is (the label is
  // recognised whatever its letter case).
  const int64_t other = addIssue("other", "", {"In-Progress"}, {"bot"});
  PipelineSignal s = signal();
  s.ChildNumber = other;
  sshd().ClearCalls();
  auto unknown = handler(agent(Sshd::kDownHost))->Execute(Context::Background(), s);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(Is(unknown.error(), ErrNoAction()));
  EXPECT_EQ(sshd().Calls().size(), 1u);
  EXPECT_THAT(labels(other), ElementsAre("In-Progress"));
  EXPECT_TRUE(comments(other).empty());
}

TEST_F(DispatchTest, ADispatchThatCannotFinishInItsBoundIsUndone) {
  // A named pipe where the ticket goes: its writer blocks until a reader comes.
  // A second name for it lets the test release the remote writer afterwards.
  const fs::path ticket = queue_ / ticketName();
  ASSERT_EQ(::mkfifo(ticket.c_str(), 0644), 0);
  const fs::path spare = root_ / "spare-fifo";
  ASSERT_EQ(::link(ticket.c_str(), spare.c_str()), 0);
  // The existence check must not see the pipe as a ticket: it tests for files.
  auto h = handler(agent());
  h->SetCommitBound(std::chrono::milliseconds(1500));
  const auto start = std::chrono::steady_clock::now();
  auto r = h->Execute(Context::Background(), signal());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(12));
  int release = ::open(spare.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), StartsWith("dispatch interrupted and undone: dispatch.transfer: "));
  EXPECT_FALSE(fs::exists(ticket));
  EXPECT_FALSE(fs::exists(queue_ / (".env." + id())));
  auto issue = sim_->GetIssue("fendrel", "tamo", child_);
  EXPECT_THAT(issue->labels, ElementsAre("agent-ready")) << "put back as it was";
  EXPECT_TRUE(issue->assignees.empty()) << "the agent was not assigned before";
  EXPECT_TRUE(comments(child_).empty());
  EXPECT_TRUE(logs_.Contains("dispatch not finished, undone"));
  if (release >= 0) ::close(release);

  // Nothing stands in the way of the next cycle.
  h->SetCommitBound(DispatchHandler::kCommitBound);
  auto again = h->Execute(Context::Background(), signal());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->Success) << again->Error;
  EXPECT_TRUE(fs::exists(ticket));
}

TEST_F(DispatchTest, AssigningKeepsTheOtherAssignees) {
  const int64_t shared = addIssue("shared", "", {}, {"carol"});
  PipelineSignal s = signal();
  s.ChildNumber = shared;
  auto r = handler(agent())->Execute(Context::Background(), s);
  ASSERT_TRUE(r.has_value() && r->Success);
  EXPECT_THAT(sim_->GetIssue("fendrel", "tamo", shared)->assignees, ElementsAre("carol", "bot"));
}

TEST_F(DispatchTest, FailedTokenTransferRemovesTheTicketAndMarksTheIssue) {
  // A directory where the token file should go makes only that transfer fail.
  fs::create_directories(queue_ / (".env." + id()));
  auto h = handler(agent());
  auto r = h->Execute(Context::Background(), signal());
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->Success);
  EXPECT_THAT(r->Error, StartsWith("transfer token: dispatch.transfer: ssh to agent1 failed: "));
  EXPECT_THAT(r->Error, HasSubstr("Is a directory"));
  EXPECT_FALSE(fs::exists(queue_ / ticketName()));

  auto calls = sshd().Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3][7], "rm -f '" + (queue_ / ticketName()).string() + "'");
  EXPECT_THAT(labels(child_), ElementsAre("agent-failed"));
  const std::string reason = r->Error.substr(std::string("transfer token: ").size());
  EXPECT_THAT(comments(child_),
              ElementsAre("Agent dispatch failed: Token transfer failed: " + reason));
  expectTokenOnlyInTokenFile(logs_);

  // The next cycle, a second later, dispatches again: a new ID, the same file name.
  now_ = kNow + 1;
  auto again = h->Execute(Context::Background(), signal());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->Success) << again->Error;
  auto v = json::Parse(ReadFile(queue_ / ticketName()));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->as_object().at("id").as_string(), id(kNow + 1));
  EXPECT_NE(id(kNow + 1), id(kNow));
  EXPECT_TRUE(fs::exists(queue_ / (".env." + id(kNow + 1))));
}

TEST_F(DispatchTest, ShutdownAfterTheIssueIsMarkedLetsTheDispatchComplete) {
  // The cycle's context ends once the issue is labelled (the ticket is dated
  // right after): the transfers and the comment still happen.
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto h = handler(agent());
  h->SetClock([this, cancel = cancel] {
    cancel();
    return SystemTime(std::chrono::seconds(now_));
  });
  auto r = h->Execute(ctx, signal());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(r->Success) << r->Error;
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(fs::exists(queue_ / ticketName()));
  EXPECT_EQ(ReadFile(queue_ / (".env." + id())), std::string("FORGE_TOKEN=") + kToken + "\n");
  EXPECT_THAT(labels(child_), ElementsAre("in-progress"));
  EXPECT_THAT(comments(child_),
              ElementsAre("Dispatched to **bot** agent queue.\nMode: **Standard**"));

  // Before any change, an ended context changes nothing.
  const int64_t other = addIssue("other", "", {"agent-ready"}, {"bot"});
  PipelineSignal s = signal();
  s.ChildNumber = other;
  sshd().ClearCalls();
  auto none = handler(agent())->Execute(ctx, s);
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(labels(other), ElementsAre("agent-ready"));
  EXPECT_TRUE(sshd().Calls().empty());
}

TEST_F(DispatchTest, UnreachableHostFailsTheTicketTransfer) {
  auto r = handler(agent(Sshd::kDownHost))->Execute(Context::Background(), signal());
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->Success);
  EXPECT_THAT(r->Error,
              StartsWith("transfer ticket: dispatch.transfer: ssh to agent-down failed: "));
  EXPECT_THAT(r->Error, HasSubstr("Connection refused"));
  // The check (answered "absent"), the ticket, and the clean-up of a ticket
  // that may have been left partly written.
  EXPECT_EQ(sshd().Calls().size(), 3u);
  EXPECT_THAT(labels(child_), ElementsAre("agent-failed"));
  ASSERT_EQ(comments(child_).size(), 1u);
  EXPECT_THAT(comments(child_)[0], StartsWith("Agent dispatch failed: Ticket transfer failed: "
                                              "dispatch.transfer: ssh to agent-down failed: "));
}

TEST_F(DispatchTest, QueueDirectoryWithQuotesAndShellSyntaxStaysAPath) {
  const fs::path marker = root_ / "pwned";
  queue_ =
      root_ / fmt::format("it's a $(touch {}) `touch {}` queue", marker.string(), marker.string());
  fs::create_directories(queue_);
  auto h = handler(agent());
  auto r = h->Execute(Context::Background(), signal());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Success) << r->Error;
  EXPECT_TRUE(fs::exists(queue_ / ticketName()));
  EXPECT_EQ(fs::status(queue_ / (".env." + id())).permissions(), fs::perms(0600));
  EXPECT_FALSE(fs::exists(marker));

  // The existence check finds the ticket through the same quoted path.
  auto labels = sim_->GetRepo("fendrel", "tamo")->labels;
  for (const auto& l : labels)
    if (l.name == "in-progress") (void)forge_->RemoveIssueLabel("fendrel", "tamo", child_, l.id);
  auto again = h->Execute(Context::Background(), signal());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(logs_.Contains("ticket already queued, skipping"));
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(DispatchTest, ReturnedErrors) {
  auto h = handler(agent());
  PipelineSignal unknown = signal();
  unknown.Assignee = "stranger";
  EXPECT_FALSE(h->Match(unknown));
  EXPECT_THAT(h->Execute(Context::Background(), unknown),
              HasError("handlers.Dispatch.Execute: unknown agent: stranger"));

  // By agent name, even when its forge login differs.
  PipelineSignal byName = signal();
  byName.Assignee = "worker";
  EXPECT_TRUE(h->Match(byName));
  PipelineSignal noCoding = signal();
  noCoding.NeedsCoding = false;
  EXPECT_FALSE(h->Match(noCoding));

  sim_->ClearRequests();
  PipelineSignal badOwner = signal();
  badOwner.RepoOwner = "fend rel";
  EXPECT_THAT(h->Execute(Context::Background(), badOwner),
              HasError("invalid repo owner: agentci.SanitizePath: invalid characters in path "
                       "element: fend rel"));
  PipelineSignal badName = signal();
  badName.RepoName = "..";
  EXPECT_THAT(h->Execute(Context::Background(), badName),
              HasError("invalid repo name: agentci.SanitizePath: invalid path element: .."));
  EXPECT_TRUE(requests().empty());

  // Forge failures before anything is sent: errors, no ssh.
  fault("POST", "/api/v1/repos/fendrel/tamo/labels", 500, "", 1);
  auto noLabel = h->Execute(Context::Background(), signal());
  ASSERT_FALSE(noLabel.has_value());
  EXPECT_THAT(noLabel.error().Text(),
              StartsWith("ensure label in-progress: forge.CreateRepoLabel: failed to create repo "
                         "label"));
  fault("POST", fmt::format("/api/v1/repos/fendrel/tamo/issues/{}/labels", child_), 500, "", 1);
  fault("PATCH", fmt::format("/api/v1/repos/fendrel/tamo/issues/{}", child_), 500, "", 1);
  auto notLabelled = h->Execute(Context::Background(), signal());
  ASSERT_FALSE(notLabelled.has_value());
  EXPECT_THAT(notLabelled.error().Text(),
              StartsWith("add in-progress label: forge.AddIssueLabels: failed to add labels"));
  EXPECT_THAT(logs_.Lines(),
              Contains(StartsWith("[WRN] failed to assign agent, continuing err=forge.AssignIssue: "
                                  "failed to assign issue")));
  EXPECT_TRUE(sshd().Calls().empty());
}

TEST_F(DispatchTest, ThroughThePollerUnknownAssigneesMatchNothing) {
  struct OneSignal : JobSource {
    PipelineSignal s;
    std::string Name() const override { return "one"; }
    Result<std::vector<PipelineSignal>> Poll(const Context&) override {
      return std::vector<PipelineSignal>{s};
    }
    Error Report(const Context&, const ActionResult*) override { return {}; }
  } source;
  source.s = signal();
  source.s.Assignee = "stranger";
  auto h = handler(agent());
  Poller p({&source}, {h.get()}, nullptr, std::chrono::seconds(1), false);
  ASSERT_FALSE(p.RunOnce(Context::Background()));
  EXPECT_THAT(logs_.Lines(),
              Contains(fmt::format("[DBG] no matching handler epic=4 child={}", child_)));
  EXPECT_TRUE(sshd().Calls().empty());
}

}  // namespace
}  // namespace tamo::jobrunner::handlers
