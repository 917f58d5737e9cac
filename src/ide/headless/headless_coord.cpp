#include "ide/headless/headless_coord.h"

namespace tamo::ide {

Result<std::unique_ptr<HeadlessCoordination>> HeadlessCoordination::Start(
    const config::Config* store, const std::vector<std::string>& repos,
    jobrunner::JobSource& source, const std::vector<jobrunner::JobHandler*>& handlers) {
  if (store == nullptr) return std::unique_ptr<HeadlessCoordination>();
  coord::CoordinatorOptions opts;
  (void)store->Get("coordination.etcd.endpoints", opts.etcd.endpoints);
  std::erase_if(opts.etcd.endpoints, [](const std::string& e) { return e.empty(); });
  if (opts.etcd.endpoints.empty()) return std::unique_ptr<HeadlessCoordination>();
  (void)store->Get("coordination.etcd.user", opts.etcd.user);
  (void)store->Get("coordination.etcd.password", opts.etcd.password);
  std::string prefix;
  if (!store->Get("coordination.etcd.prefix", prefix) && !prefix.empty()) opts.prefix = prefix;
  std::chrono::nanoseconds ttl{0};
  if (!store->Get("coordination.lease_ttl", ttl) && ttl > std::chrono::nanoseconds::zero()) {
    opts.lease_ttl = std::chrono::ceil<std::chrono::milliseconds>(ttl);
  }

  auto c = coord::Coordinator::Start(std::move(opts), repos);
  if (!c) return Fail(c.error());
  std::unique_ptr<HeadlessCoordination> h(new HeadlessCoordination());
  h->coord_ = std::move(*c);
  h->source_ = std::make_unique<coord::OwnedSource>(source, *h->coord_);
  for (jobrunner::JobHandler* inner : handlers) {
    h->handlers_.push_back(std::make_unique<coord::FencedHandler>(*inner, *h->coord_));
  }
  return h;
}

HeadlessCoordination::~HeadlessCoordination() {
  // The keeper stops first, so that no takeover is asked for during teardown.
  coord_.reset();
  takeover_.reset();
}

std::vector<jobrunner::JobHandler*> HeadlessCoordination::Handlers() const {
  std::vector<jobrunner::JobHandler*> out;
  for (const auto& h : handlers_) out.push_back(h.get());
  return out;
}

void HeadlessCoordination::Attach(std::shared_ptr<jobrunner::Poller> poller,
                                  const Context& shutdown) {
  std::weak_ptr<jobrunner::Poller> weak = poller;
  coord_->SetBusy([weak] {
    auto p = weak.lock();
    return !p || p->Busy();
  });
  // Cycles for taken repositories run on their own thread: the keeper must go
  // on renewing the lease meanwhile.
  takeover_ = std::make_unique<jobrunner::webhook::Debouncer>(
      std::chrono::milliseconds(0), [weak, shutdown](const std::string& repo) {
        if (auto p = weak.lock(); p && !shutdown.Done()) (void)p->RunRepoOnce(shutdown, repo);
      });
  coord_->SetOnTake([d = takeover_.get()](const std::string& repo) { d->Notify(repo); });
}

process::HealthCheck HeadlessCoordination::Check() const {
  const coord::Coordinator* c = coord_.get();
  return [c]() -> Error {
    if (c->MayAct()) return {};
    return NewError("coordination: lease not confirmed, not acting (member " + c->MemberID() + ")");
  };
}

}  // namespace tamo::ide
