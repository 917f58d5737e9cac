#include <fmt/format.h>

#include "base/strings.h"
#include "log/errors.h"
#include "scm/forge/client.h"
#include "scm/forge/internal.h"

namespace tamo::forge {

Result<std::vector<Label>> Client::ListRepoLabels(std::string_view owner,
                                                  std::string_view repo) const {
  auto r = detail::allPages<Label>(
      [&](const forgejo::ListOptions& page) { return api_->ListRepoLabels(owner, repo, page); },
      "forge.ListRepoLabels");
  if (!r) return Fail(log::E("forge.ListRepoLabels", "failed to list repo labels", r.error()));
  return std::move(*r);
}

Result<Label> Client::CreateRepoLabel(std::string_view owner, std::string_view repo,
                                      const CreateLabelOption& options) const {
  forgejo::CreateLabelOption o;
  o.name = options.name;
  o.color = options.color;
  o.description = options.description;
  auto r = api_->CreateLabel(owner, repo, o);
  if (!r) return Fail(log::E("forge.CreateRepoLabel", "failed to create repo label", r.error()));
  return std::move(*r);
}

namespace {

Label* findLabel(std::vector<Label>& labels, std::string_view name) {
  for (auto& l : labels) {
    if (EqualFold(l.name, name)) return &l;
  }
  return nullptr;
}

}  // namespace

Result<Label> Client::GetLabelByName(std::string_view owner, std::string_view repo,
                                     std::string_view name) const {
  auto labels = ListRepoLabels(owner, repo);
  if (!labels) return Fail(labels.error());
  if (Label* l = findLabel(*labels, name)) return std::move(*l);
  return Fail(NewError(
      fmt::format("forge.GetLabelByName: label {} not found in {}/{}", name, owner, repo)));
}

Result<Label> Client::EnsureLabel(std::string_view owner, std::string_view repo,
                                  std::string_view name, std::string_view color) const {
  // Only a listing that worked and lacks the label leads to a new one: creating
  // it after a failed listing would duplicate a label that exists.
  auto labels = ListRepoLabels(owner, repo);
  if (!labels) return Fail(labels.error());
  if (Label* l = findLabel(*labels, name)) return std::move(*l);
  CreateLabelOption o;
  o.name = std::string(name);
  o.color = std::string(color);
  return CreateRepoLabel(owner, repo, o);
}

Error Client::AddIssueLabels(std::string_view owner, std::string_view repo, int64_t number,
                             const std::vector<int64_t>& label_ids) const {
  auto r = api_->AddIssueLabels(owner, repo, number, forgejo::IssueLabelsOption{label_ids});
  if (!r) return log::E("forge.AddIssueLabels", "failed to add labels to issue", r.error());
  return {};
}

Error Client::RemoveIssueLabel(std::string_view owner, std::string_view repo, int64_t number,
                               int64_t label_id) const {
  if (Error e = api_->DeleteIssueLabel(owner, repo, number, label_id)) {
    return log::E("forge.RemoveIssueLabel", "failed to remove label from issue", e);
  }
  return {};
}

Result<std::vector<Label>> Client::ListOrgLabels(std::string_view org) const {
  auto repos = ListOrgRepos(org);
  if (!repos) return Fail(repos.error());
  if (repos->empty()) return std::vector<Label>{};
  const Repository& first = repos->front();
  std::string owner = first.owner ? first.owner->login : std::string();
  return ListRepoLabels(owner, first.name);
}

}  // namespace tamo::forge
