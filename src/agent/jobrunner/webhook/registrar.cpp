#include "agent/jobrunner/webhook/registrar.h"

#include "log/errors.h"

namespace tamo::jobrunner::webhook {
namespace {

std::string hookURL(const forge::Hook& h) {
  if (auto it = h.config.find("url"); it != h.config.end() && !it->second.empty()) {
    return it->second;
  }
  return h.url;
}

std::map<std::string, std::string> hookConfig(const HookSpec& want) {
  return {{"content_type", "json"}, {"secret", want.secret}, {"url", want.url}};
}

}  // namespace

Error EnsureHook(const forge::Client& forge, std::string_view owner, std::string_view repo,
                 const HookSpec& want) {
  const std::string op = "webhook.EnsureHook";
  auto hooks = forge.ListRepoWebhooks(owner, repo);
  if (!hooks) return log::E(op, "failed to list hooks", hooks.error());

  std::vector<int64_t> same;
  for (const forge::Hook& h : *hooks) {
    if (hookURL(h) == want.url) same.push_back(h.id);
  }
  if (same.empty()) {
    forge::CreateHookOption opt;
    opt.type = "forgejo";
    opt.config = hookConfig(want);
    opt.events = want.events;
    opt.active = true;
    opt.branch_filter = "*";
    if (auto r = forge.CreateRepoWebhook(owner, repo, opt); !r) {
      return log::E(op, "failed to create hook", r.error());
    }
    return {};
  }
  // The forge never returns a hook's secret, so the one kept is always brought
  // to the current secret and events.
  forge::EditHookOption edit;
  edit.config = hookConfig(want);
  edit.events = want.events;
  edit.active = true;
  edit.branch_filter = "*";
  if (auto r = forge.EditRepoWebhook(owner, repo, same.front(), edit); !r) {
    return log::E(op, "failed to update hook", r.error());
  }
  for (size_t i = 1; i < same.size(); ++i) {
    if (Error e = forge.DeleteRepoWebhook(owner, repo, same[i])) {
      return log::E(op, "failed to delete duplicate hook", e);
    }
  }
  return {};
}

}  // namespace tamo::jobrunner::webhook
