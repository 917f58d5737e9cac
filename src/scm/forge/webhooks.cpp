#include "log/errors.h"
#include "scm/forge/client.h"
#include "scm/forge/internal.h"

namespace tamo::forge {

Result<Hook> Client::CreateRepoWebhook(std::string_view owner, std::string_view repo,
                                       const CreateHookOption& options) const {
  auto r = api_->CreateRepoHook(owner, repo, options);
  if (!r) {
    return Fail(log::E("forge.CreateRepoWebhook", "failed to create repo webhook", r.error()));
  }
  return std::move(*r);
}

Result<std::vector<Hook>> Client::ListRepoWebhooks(std::string_view owner,
                                                   std::string_view repo) const {
  auto r = detail::allPages<Hook>(
      [&](const forgejo::ListOptions& page) { return api_->ListRepoHooks(owner, repo, page); });
  if (!r) {
    return Fail(log::E("forge.ListRepoWebhooks", "failed to list repo webhooks", r.error()));
  }
  return std::move(*r);
}

Result<Hook> Client::EditRepoWebhook(std::string_view owner, std::string_view repo, int64_t id,
                                     const EditHookOption& options) const {
  auto r = api_->EditRepoHook(owner, repo, id, options);
  if (!r) return Fail(log::E("forge.EditRepoWebhook", "failed to edit repo webhook", r.error()));
  return std::move(*r);
}

Error Client::DeleteRepoWebhook(std::string_view owner, std::string_view repo, int64_t id) const {
  if (Error e = api_->DeleteRepoHook(owner, repo, id)) {
    return log::E("forge.DeleteRepoWebhook", "failed to delete repo webhook", e);
  }
  return {};
}

}  // namespace tamo::forge
