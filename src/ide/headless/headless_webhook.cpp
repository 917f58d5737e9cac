#include "ide/headless/headless_webhook.h"

#include <chrono>

#include "agent/jobrunner/forgejo/source.h"
#include "agent/jobrunner/webhook/debouncer.h"
#include "agent/jobrunner/webhook/events.h"
#include "agent/jobrunner/webhook/receiver.h"
#include "agent/jobrunner/webhook/registrar.h"
#include "base/plain_log.h"

namespace tamo::ide {

namespace webhook = jobrunner::webhook;

struct HeadlessWebhooks::Impl {
  std::string secret;
  std::string url;
  // Declared before the receiver so that the receiver, which feeds it, goes first.
  std::unique_ptr<webhook::Debouncer> debouncer;
  std::unique_ptr<webhook::Receiver> receiver;
};

namespace {

std::string setting(const config::Config* store, std::string_view key) {
  std::string value;
  if (store != nullptr) (void)store->Get(key, value);
  return value;
}

}  // namespace

HeadlessWebhooks::HeadlessWebhooks(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HeadlessWebhooks::~HeadlessWebhooks() = default;

std::unique_ptr<HeadlessWebhooks> HeadlessWebhooks::Start(const config::Config* store,
                                                          std::shared_ptr<jobrunner::Poller> poller,
                                                          const jobrunner::JobSource& source,
                                                          const Context& shutdown) {
  const std::string listen = setting(store, "webhook.listen");
  if (listen.empty()) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->secret = setting(store, "webhook.secret");
  impl->url = setting(store, "webhook.url");

  impl->debouncer = std::make_unique<webhook::Debouncer>(
      std::chrono::seconds(2), [poller, shutdown](const std::string& repo) {
        if (shutdown.Done()) return;
        (void)poller->RunRepoOnce(shutdown, repo);
      });
  webhook::Debouncer* debouncer = impl->debouncer.get();
  auto receiver = webhook::Receiver::Start(
      {listen, impl->secret}, [debouncer, &source](const std::string& repo, const std::string&) {
        if (!source.Polls(repo)) return false;
        debouncer->Notify(repo);
        return true;
      });
  if (!receiver) {
    PlainLogf("Webhook receiver not started: {}", receiver.error().Text());
    return nullptr;
  }
  impl->receiver = std::move(*receiver);
  PlainLogf("Webhook receiver listening on {}", impl->receiver->Addr());
  return std::unique_ptr<HeadlessWebhooks>(new HeadlessWebhooks(std::move(impl)));
}

void HeadlessWebhooks::RegisterHooks(const forge::Client& forge,
                                     const std::vector<std::string>& repos) const {
  if (impl_->url.empty()) return;
  const webhook::HookSpec want{impl_->url, impl_->secret, webhook::HookEvents()};
  for (const std::string& full : repos) {
    auto parts = jobrunner::forgejo::splitRepo(full);
    if (!parts) continue;
    if (Error e = webhook::EnsureHook(forge, parts->first, parts->second, want)) {
      PlainLogf("Webhook registration failed for {}: {}", full, e.Text());
    }
  }
}

}  // namespace tamo::ide
