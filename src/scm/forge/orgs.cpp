#include "log/errors.h"
#include "scm/forge/client.h"
#include "scm/forge/internal.h"

namespace tamo::forge {

Result<std::vector<Organization>> Client::ListMyOrgs() const {
  auto r = detail::allPages<Organization>(
      [&](const forgejo::ListOptions& page) { return api_->ListMyOrgs(page); }, "forge.ListMyOrgs");
  if (!r) return Fail(log::E("forge.ListMyOrgs", "failed to list orgs", r.error()));
  return std::move(*r);
}

Result<Organization> Client::GetOrg(std::string_view name) const {
  auto r = api_->GetOrg(name);
  if (!r) return Fail(log::E("forge.GetOrg", "failed to get org", r.error()));
  return std::move(*r);
}

Result<Organization> Client::CreateOrg(const CreateOrgOption& options) const {
  auto r = api_->CreateOrg(options);
  if (!r) return Fail(log::E("forge.CreateOrg", "failed to create org", r.error()));
  return std::move(*r);
}

Result<std::vector<Repository>> Client::ListOrgRepos(std::string_view org) const {
  auto r = detail::allPages<Repository>(
      [&](const forgejo::ListOptions& page) { return api_->ListOrgRepos(org, page); },
      "forge.ListOrgRepos");
  if (!r) return Fail(log::E("forge.ListOrgRepos", "failed to list org repos", r.error()));
  return std::move(*r);
}

Seq<Repository> Client::ListOrgReposIter(std::string_view org) const {
  return detail::pagedSeq<Repository>(
      [api = api_, org = std::string(org)](const forgejo::ListOptions& page) {
        return api->ListOrgRepos(org, page);
      },
      "forge.ListOrgRepos", "failed to list org repos");
}

}  // namespace tamo::forge
