#include "scm/forge/client.h"

#include "log/errors.h"

namespace tamo::forge {

Result<Client> New(std::string url, std::string token, forgejo::ClientOptions opts) {
  auto api = forgejo::Client::New(url, token, std::move(opts));
  if (!api) return Fail(log::E("forge.New", "failed to create client", api.error()));
  return Client(std::move(*api), std::move(url), std::move(token));
}

}  // namespace tamo::forge
