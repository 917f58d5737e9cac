#include "scm/forge/config.h"

#include <algorithm>
#include <cstdlib>

#include "config/config.h"

namespace tamo::forge {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

Result<ResolvedConfig> ResolveConfig(std::string_view flag_url, std::string_view flag_token) {
  ResolvedConfig c;
  // A store that cannot be opened, and keys that are absent or unreadable, leave
  // the values empty.
  if (auto store = config::New()) {
    std::string url, token;
    if (!(*store)->Get("forge.url", url)) c.URL = url;
    if (!(*store)->Get("forge.token", token)) c.Token = token;
    std::chrono::nanoseconds timeout{0};
    if (!(*store)->Get("forge.timeout", timeout) && timeout > std::chrono::nanoseconds::zero()) {
      // Rounded up, so that a sub-millisecond setting is not taken for none.
      c.Timeout = std::chrono::ceil<std::chrono::milliseconds>(timeout);
    }
  }
  if (std::string u = env("FORGE_URL"); !u.empty()) c.URL = u;
  if (std::string t = env("FORGE_TOKEN"); !t.empty()) c.Token = t;
  if (!flag_url.empty()) c.URL = std::string(flag_url);
  if (!flag_token.empty()) c.Token = std::string(flag_token);
  if (c.URL.empty()) c.URL = "http://localhost:4000";
  c.ConnectTimeout = std::min(kDefaultConnectTimeout, c.Timeout);
  return c;
}

}  // namespace tamo::forge
