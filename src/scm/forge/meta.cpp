#include <set>

#include "log/errors.h"
#include "log/log.h"
#include "scm/forge/client.h"
#include "scm/forge/internal.h"

namespace tamo::forge {
namespace {

using detail::kPageSize;

// Walks the comment list in pages of 50 from page 1, handing each comment not
// seen before to `visit`, until a page holds fewer than 50 comments. Forgejo
// ignores paging on this list and sends all of it for every page, so a page that
// brings nothing new ends the walk as well; otherwise a pull request with 50 or
// more comments would be read forever.
template <class Visit>
Error walkComments(const forgejo::Client& api, std::string_view owner, std::string_view repo,
                   int64_t number, const Visit& visit) {
  std::set<int64_t> seen;
  for (int64_t page = 1;; ++page) {
    auto r = api.ListIssueComments(owner, repo, number, {page, kPageSize});
    if (!r) return r.error();
    bool fresh = false;
    for (const auto& c : r->items) {
      if (!seen.insert(c.id).second) continue;
      fresh = true;
      visit(c);
    }
    if (static_cast<int64_t>(r->items.size()) < kPageSize || !fresh) return {};
    if (page >= detail::kMaxPages) {
      log::Warn("page ceiling reached", "list", "forge.comments", "pages", detail::kMaxPages);
      return {};
    }
  }
}

WallTime timeOrZero(const forgejo::Time& t) { return t.value_or(WallTime{}); }

}  // namespace

Result<PRMeta> Client::GetPRMeta(std::string_view owner, std::string_view repo,
                                 int64_t number) const {
  auto pr = api_->GetPullRequest(owner, repo, number);
  if (!pr) return Fail(log::E("forge.GetPRMeta", "failed to get PR metadata", pr.error()));
  PRMeta m;
  m.Number = pr->number;
  m.Title = pr->title;
  m.State = pr->state;
  if (pr->head) m.Branch = pr->head->ref;
  if (pr->base) m.BaseBranch = pr->base->ref;
  m.IsMerged = pr->merged;
  m.CreatedAt = timeOrZero(pr->created_at);
  m.UpdatedAt = timeOrZero(pr->updated_at);
  if (pr->user) m.Author = pr->user->login;
  for (const auto& l : pr->labels) m.Labels.push_back(l.name);
  for (const auto& a : pr->assignees) m.Assignees.push_back(a.login);
  // A failed comment page leaves the count reached so far.
  (void)walkComments(*api_, owner, repo, number, [&](const IssueComment&) { ++m.CommentCount; });
  return m;
}

Result<std::vector<Comment>> Client::GetCommentBodies(std::string_view owner, std::string_view repo,
                                                      int64_t number) const {
  std::vector<Comment> out;
  Error e = walkComments(*api_, owner, repo, number, [&](const IssueComment& c) {
    Comment s;
    s.ID = c.id;
    if (c.user) s.Author = c.user->login;
    s.Body = c.body;
    s.CreatedAt = timeOrZero(c.created_at);
    s.UpdatedAt = timeOrZero(c.updated_at);
    out.push_back(std::move(s));
  });
  if (e) return Fail(log::E("forge.GetCommentBodies", "failed to get PR comments", e));
  return out;
}

}  // namespace tamo::forge
