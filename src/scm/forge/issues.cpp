#include <fmt/format.h>

#include <set>

#include "base/strings.h"
#include "log/errors.h"
#include "scm/forge/client.h"
#include "scm/forge/internal.h"

namespace tamo::forge {

using detail::kPageSize;

Result<std::vector<Issue>> Client::ListIssues(std::string_view owner, std::string_view repo,
                                              const ListIssuesOpts& opts) const {
  forgejo::ListIssueOption o;
  o.list.page = opts.Page > 0 ? opts.Page : 1;
  o.list.limit = opts.Limit > 0 ? opts.Limit : kPageSize;
  o.state = (opts.State == "closed" || opts.State == "all") ? opts.State : "open";
  o.labels = opts.Labels;
  o.type = "issues";
  auto r = api_->ListRepoIssues(owner, repo, o);
  if (!r) return Fail(log::E("forge.ListIssues", "failed to list issues", r.error()));
  return std::move(r->items);
}

Result<std::vector<Issue>> Client::ListAllIssues(std::string_view owner, std::string_view repo,
                                                 const ListIssuesOpts& opts) const {
  forgejo::ListIssueOption o;
  o.state = (opts.State == "closed" || opts.State == "all") ? opts.State : "open";
  o.labels = opts.Labels;
  o.type = "issues";
  auto r = detail::allPages<Issue>(
      [&](const forgejo::ListOptions& page) {
        o.list = page;
        return api_->ListRepoIssues(owner, repo, o);
      },
      "forge.ListAllIssues");
  if (!r) return Fail(log::E("forge.ListAllIssues", "failed to list issues", r.error()));
  return std::move(*r);
}

Result<Issue> Client::GetIssue(std::string_view owner, std::string_view repo,
                               int64_t number) const {
  auto r = api_->GetIssue(owner, repo, number);
  if (!r) return Fail(log::E("forge.GetIssue", "failed to get issue", r.error()));
  return std::move(*r);
}

Result<Issue> Client::EditIssue(std::string_view owner, std::string_view repo, int64_t number,
                                const EditIssueOption& options) const {
  auto r = api_->EditIssue(owner, repo, number, options);
  if (!r) return Fail(log::E("forge.EditIssue", "failed to edit issue", r.error()));
  return std::move(*r);
}

Error Client::AssignIssue(std::string_view owner, std::string_view repo, int64_t number,
                          const std::vector<std::string>& logins) const {
  constexpr const char* kOp = "forge.AssignIssue";
  constexpr const char* kMsg = "failed to assign issue";
  // The edit replaces the whole set, so it carries the assignees the issue has.
  auto issue = api_->GetIssue(owner, repo, number);
  if (!issue) return log::E(kOp, kMsg, issue.error());
  std::vector<std::string> all;
  for (const auto& a : issue->assignees) all.push_back(a.login);
  const size_t had = all.size();
  for (const auto& login : logins) {
    bool known = false;
    for (const auto& a : all) known = known || EqualFold(a, login);
    if (!known) all.push_back(login);
  }
  if (all.size() == had) return {};
  EditIssueOption o;
  o.assignees = std::move(all);
  auto r = api_->EditIssue(owner, repo, number, o);
  if (!r) return log::E(kOp, kMsg, r.error());
  return {};
}

Error Client::CloseIssue(std::string_view owner, std::string_view repo, int64_t number) const {
  EditIssueOption o;
  o.state = "closed";
  auto r = api_->EditIssue(owner, repo, number, o);
  if (!r) return log::E("forge.CloseIssue", "failed to close issue", r.error());
  return {};
}

Result<IssueComment> Client::CreateIssueComment(std::string_view owner, std::string_view repo,
                                                int64_t number, std::string_view body) const {
  auto r = api_->CreateIssueComment(owner, repo, number,
                                    forgejo::CreateIssueCommentOption{std::string(body)});
  if (!r) return Fail(log::E("forge.CreateIssueComment", "failed to create comment", r.error()));
  return std::move(*r);
}

Result<Issue> Client::CreateIssue(std::string_view owner, std::string_view repo,
                                  const CreateIssueOption& options) const {
  auto r = api_->CreateIssue(owner, repo, options);
  if (!r) return Fail(log::E("forge.CreateIssue", "failed to create issue", r.error()));
  return std::move(*r);
}

Result<std::vector<IssueComment>> Client::ListIssueComments(std::string_view owner,
                                                            std::string_view repo,
                                                            int64_t number) const {
  // Forgejo ignores page and limit here and answers every page with the whole
  // list, so a page that brings no comment not seen before ends the walk too.
  std::vector<IssueComment> out;
  std::set<int64_t> seen;
  for (int64_t page = 1;; ++page) {
    auto r = api_->ListIssueComments(owner, repo, number, {page, kPageSize});
    if (!r) return Fail(log::E("forge.ListIssueComments", "failed to list comments", r.error()));
    bool fresh = false;
    for (auto& c : r->items) {
      if (!seen.insert(c.id).second) continue;
      fresh = true;
      out.push_back(std::move(c));
    }
    if (!fresh || !detail::morePages(r->info, page, r->items.size(), "forge.ListIssueComments")) {
      return out;
    }
  }
}

Result<std::string> Client::GetIssueBody(std::string_view owner, std::string_view repo,
                                         int64_t number) const {
  auto r = api_->GetIssue(owner, repo, number);
  if (!r) return Fail(log::E("forge.GetIssueBody", "failed to get issue body", r.error()));
  return std::move(r->body);
}

}  // namespace tamo::forge
