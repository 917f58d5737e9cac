#include "log/errors.h"
#include "scm/forge/client.h"
#include "scm/forge/internal.h"

namespace tamo::forge {

Result<User> Client::GetCurrentUser() const {
  auto r = api_->GetMyUserInfo();
  if (!r) return Fail(log::E("forge.GetCurrentUser", "failed to get current user", r.error()));
  return std::move(*r);
}

Result<Repository> Client::ForkRepo(std::string_view owner, std::string_view repo,
                                    std::string_view org) const {
  forgejo::CreateForkOption o;
  if (!org.empty()) o.organization = std::string(org);
  auto r = api_->CreateFork(owner, repo, o);
  if (!r) return Fail(log::E("forge.ForkRepo", "failed to fork repository", r.error()));
  return std::move(*r);
}

Result<std::vector<Repository>> Client::ListUserRepos() const {
  auto r = detail::allPages<Repository>(
      [&](const forgejo::ListOptions& page) { return api_->ListMyRepos(page); },
      "forge.ListUserRepos");
  if (!r) return Fail(log::E("forge.ListUserRepos", "failed to list user repos", r.error()));
  return std::move(*r);
}

Seq<Repository> Client::ListUserReposIter() const {
  return detail::pagedSeq<Repository>(
      [api = api_](const forgejo::ListOptions& page) { return api->ListMyRepos(page); },
      "forge.ListUserRepos", "failed to list user repos");
}

Result<Repository> Client::GetRepo(std::string_view owner, std::string_view repo) const {
  auto r = api_->GetRepo(owner, repo);
  if (!r) return Fail(log::E("forge.GetRepo", "failed to get repo", r.error()));
  return std::move(*r);
}

Result<Repository> Client::CreateOrgRepo(std::string_view org,
                                         const CreateRepoOption& options) const {
  auto r = api_->CreateOrgRepo(org, options);
  if (!r) return Fail(log::E("forge.CreateOrgRepo", "failed to create org repo", r.error()));
  return std::move(*r);
}

Error Client::DeleteRepo(std::string_view owner, std::string_view repo) const {
  if (Error e = api_->DeleteRepo(owner, repo)) {
    return log::E("forge.DeleteRepo", "failed to delete repo", e);
  }
  return {};
}

Result<Repository> Client::MigrateRepo(const MigrateRepoOption& options) const {
  auto r = api_->MigrateRepo(options);
  if (!r) return Fail(log::E("forge.MigrateRepo", "failed to migrate repo", r.error()));
  return std::move(*r);
}

}  // namespace tamo::forge
