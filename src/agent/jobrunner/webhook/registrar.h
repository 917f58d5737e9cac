#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "scm/forge/client.h"

namespace tamo::jobrunner::webhook {

// The hook the daemon keeps on each polled repository.
struct HookSpec {
  std::string url;     // where the forge delivers
  std::string secret;  // the HMAC secret of the deliveries
  std::vector<std::string> events;
};

// Makes `owner/repo` hold exactly one hook delivering to `want.url`: created
// when there is none, otherwise the first one is brought to what is wanted (type
// "forgejo" hooks keep their type; content type json, the secret, the events,
// active) and any others with that URL are deleted.
tamo::Error EnsureHook(const forge::Client& forge, std::string_view owner, std::string_view repo,
                       const HookSpec& want);

}  // namespace tamo::jobrunner::webhook
