#include "agent/jobrunner/handlers/dispatch.h"

#include <fmt/format.h>

#include <algorithm>

#include "agent/orchestrator/security.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "log/errors.h"
#include "log/log.h"

namespace tamo::jobrunner::handlers {
namespace {

using orchestrator::AgentConfig;
using orchestrator::EscapeShellArg;
using orchestrator::SanitizePath;

// Label names compare without regard to case, as the forge's own lookup does.
bool hasLabel(const forge::Issue& issue, std::string_view name) {
  for (const auto& l : issue.labels)
    if (EqualFold(l.name, name)) return true;
  return false;
}

}  // namespace

std::string encodeTicket(const DispatchTicket& t) {
  json::Object o;
  o["id"] = t.ID;
  o["repo_owner"] = t.RepoOwner;
  o["repo_name"] = t.RepoName;
  o["issue_number"] = t.IssueNumber;
  o["issue_title"] = t.IssueTitle;
  o["issue_body"] = t.IssueBody;
  o["target_branch"] = t.TargetBranch;
  o["epic_number"] = t.EpicNumber;
  o["forge_url"] = t.ForgeURL;
  o["forgejo_user"] = t.ForgeUser;
  if (!t.Model.empty()) o["model"] = t.Model;
  if (!t.Runner.empty()) o["runner"] = t.Runner;
  if (!t.VerifyModel.empty()) o["verify_model"] = t.VerifyModel;
  o["dual_run"] = t.DualRun;
  o["created_at"] = t.CreatedAt;
  return json::Write(o, json::WriteOptions{.indent = true, .escape_html = true});
}

bool DispatchHandler::Match(const PipelineSignal& s) const {
  return s.NeedsCoding && std::get<2>(spinner_.FindByForgejoUser(s.Assignee));
}

Result<ActionResult> DispatchHandler::Execute(const Context& ctx, const PipelineSignal& s) {
  const auto start = std::chrono::steady_clock::now();
  auto finish = [&](ActionResult r) {
    r.Action = Name();
    r.Timestamp = now_();
    r.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - start);
    return r;
  };

  auto [agentName, agent, found] = spinner_.FindByForgejoUser(s.Assignee);
  if (!found) return Fail(NewError("handlers.Dispatch.Execute: unknown agent: " + s.Assignee));
  auto owner = SanitizePath(s.RepoOwner);
  if (!owner) return Fail(Wrap("invalid repo owner: ", owner.error()));
  auto name = SanitizePath(s.RepoName);
  if (!name) return Fail(Wrap("invalid repo name: ", name.error()));
  const std::string fileName = fmt::format("ticket-{}-{}-{}.json", *owner, *name, s.ChildNumber);

  // Until the first change, the caller's context (shutdown) ends the dispatch.
  const forge::Client f = forge_->WithContext(ctx);
  auto inProgress = f.EnsureLabel(*owner, *name, "in-progress", "#1d76db");
  if (!inProgress) return Fail(Wrap("ensure label in-progress: ", inProgress.error()));

  Changes changes{*owner, *name, s.ChildNumber, inProgress->id, 0, std::nullopt, {}};
  // Nothing was done, so nothing is journalled or reported (not in every cycle).
  auto skip = [&]() -> Result<ActionResult> {
    log::Info("issue already processed, skipping", "issue", s.ChildNumber);
    return Fail(ErrNoAction());
  };
  if (auto issue = f.GetIssue(*owner, *name, s.ChildNumber)) {
    if (hasLabel(*issue, "agent-completed")) return skip();
    if (hasLabel(*issue, "in-progress")) {
      if (confirmed(fileName)) return skip();
      // Marked, but perhaps by a process that died before the ticket was written.
      switch (queued(ctx, fileName, agent)) {
        case Queued::kYes:
          confirm(fileName);
          return skip();
        case Queued::kUnknown:
          return skip();
        case Queued::kNo:
          log::Warn("in-progress issue has no ticket, dispatching again", "issue", s.ChildNumber,
                    "agent", s.Assignee);
          break;
      }
    }
    std::vector<std::string> before;
    for (const auto& u : issue->assignees) before.push_back(u.login);
    if (std::find(before.begin(), before.end(), s.Assignee) == before.end()) {
      changes.assignees = before;
    }
  }
  if (ctx.Done()) return Fail(ctx.Err());

  // From the first change on, the dispatch completes or is undone, whatever
  // happens to ctx meanwhile.
  auto [commit, cancelCommit] = Context::Background().WithTimeout(commit_bound_);
  struct Cancel {
    Context::CancelFunc f;
    ~Cancel() { f(); }
  } cancelAtEnd{cancelCommit};
  const forge::Client cf = forge_->WithContext(commit);

  if (Error e = cf.AssignIssue(*owner, *name, s.ChildNumber, {s.Assignee})) {
    log::Warn("failed to assign agent, continuing", "err", e);
  }
  if (Error e = cf.AddIssueLabels(*owner, *name, s.ChildNumber, {inProgress->id})) {
    // The forge may have applied it all the same.
    undo(changes, agent, e);
    return Fail(Wrap("add in-progress label: ", e));
  }
  if (auto ready = cf.GetLabelByName(*owner, *name, "agent-ready")) {
    if (!cf.RemoveIssueLabel(*owner, *name, s.ChildNumber, ready->id)) {
      changes.ready_label = ready->id;
    }
  }

  const orchestrator::RunMode mode = spinner_.DeterminePlan(s, agentName);
  const bool dual = mode == orchestrator::kRunDual;

  const SystemTime now = now_();
  const auto unix = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
  DispatchTicket ticket;
  ticket.ID = fmt::format("{}-{}-{}-{}", *owner, *name, s.ChildNumber, unix.count());
  ticket.RepoOwner = *owner;
  ticket.RepoName = *name;
  ticket.IssueNumber = s.ChildNumber;
  ticket.IssueTitle = s.IssueTitle;
  ticket.IssueBody = s.IssueBody;
  ticket.TargetBranch = "new";
  ticket.EpicNumber = s.EpicNumber;
  ticket.ForgeURL = forge_url_;
  ticket.ForgeUser = s.Assignee;
  ticket.Model = agent.Model;
  ticket.Runner = agent.Runner;
  ticket.VerifyModel = dual ? spinner_.GetVerifierModel(agentName) : "";
  ticket.DualRun = dual;
  ticket.CreatedAt = Rfc3339(now, Zone::UTC);
  const std::string data = encodeTicket(ticket);

  ActionResult result;
  result.RepoOwner = *owner;
  result.RepoName = *name;
  result.EpicNumber = s.EpicNumber;
  result.ChildNumber = s.ChildNumber;

  if (ticketExists(commit, fileName, agent)) {
    log::Info("ticket already queued, skipping", "ticket", fileName, "agent", s.Assignee);
    confirm(fileName);
    result.Success = true;
    return finish(result);
  }

  const std::string ticketPath = paths::Join(agent.QueueDir, fileName);
  const std::string tokenPath = paths::Join(agent.QueueDir, ".env." + ticket.ID);
  // A failure of the agent marks the issue failed; running out of time is
  // not the agent's failure and is undone instead.
  auto transferFailed = [&](const Error& e, const std::string& what,
                            const std::string& reason) -> Result<ActionResult> {
    if (commit.Done()) {
      undo(changes, agent, e);
      return Fail(Wrap("dispatch interrupted and undone: ", e));
    }
    // A ticket left behind (partly written, or without its token) would be
    // taken for "already queued" by every later cycle.
    auto [cleanup, cancel] = Context::Background().WithTimeout(kUndoBound);
    (void)runRemote(cleanup, "rm -f " + EscapeShellArg(ticketPath), agent);
    cancel();
    failDispatch(cf, s, reason + e.Text());
    result.Error = what + e.Text();
    return finish(result);
  };
  changes.remote_files.push_back(ticketPath);
  if (Error e = secureTransfer(commit, ticketPath, data, 0644, agent)) {
    return transferFailed(e, "transfer ticket: ", "Ticket transfer failed: ");
  }
  changes.remote_files.push_back(tokenPath);
  if (Error e = secureTransfer(commit, tokenPath, "FORGE_TOKEN=" + token_ + "\n", 0600, agent)) {
    return transferFailed(e, "transfer token: ", "Token transfer failed: ");
  }
  confirm(fileName);

  (void)cf.CreateIssueComment(
      *owner, *name, s.ChildNumber,
      fmt::format("Dispatched to **{}** agent queue.\nMode: **{}**", s.Assignee,
                  dual ? "Varnet Verified (Dual Run)" : "Standard"));
  result.Success = true;
  return finish(result);
}

void DispatchHandler::undo(const Changes& c, const AgentConfig& agent, const Error& cause) const {
  auto [ctx, cancel] = Context::Background().WithTimeout(kUndoBound);
  for (const auto& path : c.remote_files) {
    (void)runRemote(ctx, "rm -f " + EscapeShellArg(path), agent);
  }
  const forge::Client f = forge_->WithContext(ctx);
  (void)f.RemoveIssueLabel(c.owner, c.name, c.child, c.in_progress_label);
  if (c.ready_label != 0) (void)f.AddIssueLabels(c.owner, c.name, c.child, {c.ready_label});
  if (c.assignees) {
    forge::EditIssueOption edit;
    edit.assignees = *c.assignees;
    (void)f.EditIssue(c.owner, c.name, c.child, edit);
  }
  cancel();
  log::Warn("dispatch not finished, undone", "issue", c.child, "err", cause);
}

bool DispatchHandler::confirmed(const std::string& fileName) const {
  std::lock_guard lock(mu_);
  return confirmed_.contains(fileName);
}

void DispatchHandler::confirm(const std::string& fileName) {
  std::lock_guard lock(mu_);
  confirmed_.insert(fileName);
}

DispatchHandler::Queued DispatchHandler::queued(const Context& ctx, const std::string& fileName,
                                                const AgentConfig& agent) const {
  auto checked = SanitizePath(fileName);
  if (!checked) return Queued::kUnknown;
  // Every path is quoted: the queue directory is configuration, not shell syntax.
  const std::string& q = agent.QueueDir;
  const std::string command = fmt::format(
      "test -f {} || test -f {} || test -f {}", EscapeShellArg(q + "/" + *checked),
      EscapeShellArg(q + "/../active/" + *checked), EscapeShellArg(q + "/../done/" + *checked));
  auto r = orchestrator::SecureSSHCommandContext(ctx, agent.Host, command).Run();
  if (!r.err && r.exit_code == 0) return Queued::kYes;
  // test answers 1; ssh itself 255 when it cannot reach the host.
  if (r.exit_code == 1 && !ctx.Done()) return Queued::kNo;
  return Queued::kUnknown;
}

bool DispatchHandler::ticketExists(const Context& ctx, const std::string& fileName,
                                   const AgentConfig& agent) const {
  return queued(ctx, fileName, agent) == Queued::kYes;
}

Error DispatchHandler::secureTransfer(const Context& ctx, const std::string& remotePath,
                                      const std::string& data, int mode,
                                      const AgentConfig& agent) const {
  const std::string quoted = EscapeShellArg(remotePath);
  // The file is created private and only then given its final mode, so the
  // token file is never readable by others, not even for a moment.
  const std::string command =
      fmt::format("umask 077 && cat > {} && chmod {:o} {}", quoted, mode, quoted);
  auto prepared = orchestrator::SecureSSHCommandContext(ctx, agent.Host, command);
  prepared.command.stdin_data = data;
  auto r = prepared.Run();
  if (r.err) {
    return log::E("dispatch.transfer", fmt::format("ssh to {} failed: {}", agent.Host, r.output),
                  r.err);
  }
  return {};
}

Error DispatchHandler::runRemote(const Context& ctx, const std::string& command,
                                 const AgentConfig& agent) const {
  return orchestrator::SecureSSHCommandContext(ctx, agent.Host, command).Run().err;
}

void DispatchHandler::failDispatch(const forge::Client& f, const PipelineSignal& s,
                                   const std::string& reason) const {
  if (auto failed = f.EnsureLabel(s.RepoOwner, s.RepoName, "agent-failed", "#c0392b")) {
    (void)f.AddIssueLabels(s.RepoOwner, s.RepoName, s.ChildNumber, {failed->id});
  }
  if (auto inProgress = f.GetLabelByName(s.RepoOwner, s.RepoName, "in-progress")) {
    (void)f.RemoveIssueLabel(s.RepoOwner, s.RepoName, s.ChildNumber, inProgress->id);
  }
  (void)f.CreateIssueComment(s.RepoOwner, s.RepoName, s.ChildNumber,
                             "Agent dispatch failed: " + reason);
}

}  // namespace tamo::jobrunner::handlers
