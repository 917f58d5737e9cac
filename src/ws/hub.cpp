#include "ws/hub.h"

#include <mutex>

#include "ws/client.h"
#include "ws/fan_out.h"

namespace tamo::ws {
namespace {

SystemTime now() { return std::chrono::system_clock::now(); }

Result<Bytes> encode(const Message& m) {
  auto text = Encode(m);
  if (!text) return Fail(Wrap("failed to marshal message: ", text.error()));
  return std::make_shared<const std::string>(std::move(*text));
}

template <class T>
Seq<T> seqOf(std::vector<T> items) {
  auto snapshot = std::make_shared<const std::vector<T>>(std::move(items));
  return [snapshot](const std::function<bool(const T&)>& visit) {
    for (const auto& item : *snapshot) {
      if (!visit(item)) return;
    }
  };
}

}  // namespace

json::Value ToJSON(const HubStats& s) {
  json::Object o;
  o["clients"] = s.Clients;
  o["channels"] = s.Channels;
  return o;
}

Hub::Hub(HubConfig config) : config_(std::move(config)) {}

Hub::~Hub() {
  for (auto* queue : {&register_, &unregister_}) {
    for (Handoff* h : *queue) {
      if (!h->then && !h->joined) continue;
      std::unique_ptr<Handoff> owned(h);
      finishUnwaited(*owned);
    }
  }
}

std::shared_ptr<Hub> NewHub() { return std::make_shared<Hub>(HubConfig{}); }

std::shared_ptr<Hub> NewHubWithConfig(HubConfig config) {
  const HubConfig defaults;
  if (config.HeartbeatInterval <= std::chrono::nanoseconds::zero()) {
    config.HeartbeatInterval = defaults.HeartbeatInterval;
  }
  if (config.PongTimeout <= std::chrono::nanoseconds::zero()) {
    config.PongTimeout = defaults.PongTimeout;
  }
  if (config.WriteTimeout <= std::chrono::nanoseconds::zero()) {
    config.WriteTimeout = defaults.WriteTimeout;
  }
  return std::make_shared<Hub>(std::move(config));
}

void Hub::wakeLoop() {
  // Taking the lock orders this wake-up after the loop's last look at its
  // inbox, so the notification cannot be lost.
  { std::lock_guard lk(loop_mu_); }
  loop_cv_.notify_one();
}

void Hub::Run(const Context& ctx) {
  {
    std::lock_guard lk(loop_mu_);
    running_ = true;
    stopped_ = false;
  }
  auto on_done = ctx.OnDone([this] { wakeLoop(); });
  // The shards on I/O threads may outlive the hub; they reach it weakly.
  fan_ = std::make_unique<FanOut>(
      FanOut::Callbacks{[weak = weak_from_this()](std::vector<std::shared_ptr<Client>> full) {
                          if (auto hub = weak.lock()) hub->evictLater(std::move(full));
                        },
                        [weak = weak_from_this()] {
                          if (auto hub = weak.lock()) hub->wakeLoop();
                        }});
  for (;;) {
    Handoff* reg = nullptr;
    Handoff* unreg = nullptr;
    std::shared_ptr<Client> evicted;
    {
      std::unique_lock lk(loop_mu_);
      // A broadcast waits while the fan-out has no room for it.
      loop_cv_.wait(lk, [&] {
        return ctx.Done() || !register_.empty() || !unregister_.empty() || !evict_.empty() ||
               (broadcast_.Size() > 0 && fan_->HasRoom());
      });
      if (ctx.Done()) break;
      // Serve one of each kind per turn, so no kind of event starves another.
      if (!register_.empty()) {
        reg = register_.front();
        register_.pop_front();
      }
      if (!unregister_.empty()) {
        unreg = unregister_.front();
        unregister_.pop_front();
      }
      if (!evict_.empty()) {
        evicted = std::move(evict_.front());
        evict_.pop_front();
      }
    }
    if (reg) {
      join(reg->client);
      if (config_.OnConnect) config_.OnConnect(reg->client);
      // The joiner goes on (and starts the client's writer) only now, so that
      // whatever OnConnect queued goes out in the first frame.
      if (reg->joined) {
        std::unique_ptr<Handoff> owned(reg);
        owned->joined(Error());
      } else {
        {
          std::lock_guard lk(loop_mu_);
          reg->done = true;
        }
        handoff_cv_.notify_all();
      }
    }
    if (unreg) {
      std::shared_ptr<Client> c = unreg->client;
      bool left = false;
      {
        std::unique_lock lk(mu_);
        left = clients_.contains(c);
        if (left) leave(c);
      }
      if (unreg->then) {
        std::unique_ptr<Handoff> owned(unreg);
        owned->then();
      } else {
        {
          std::lock_guard lk(loop_mu_);
          unreg->done = true;
        }
        handoff_cv_.notify_all();
      }
      if (left && config_.OnDisconnect) config_.OnDisconnect(c);
    }
    if (evicted) {
      bool left = false;
      {
        std::unique_lock lk(mu_);
        left = clients_.contains(evicted);
        if (left) leave(evicted);
      }
      if (left && config_.OnDisconnect) config_.OnDisconnect(evicted);
    }
    fanOut();
  }
  stop();
}

void Hub::join(const std::shared_ptr<Client>& c) {
  {
    std::unique_lock lk(mu_);
    clients_.insert(c);
  }
  fan_->Add(c);
}

// Called with mu_ held exclusively. The client's subscriptions are written only
// under mu_, so reading them here needs no client lock.
void Hub::leave(const std::shared_ptr<Client>& c) {
  clients_.erase(c);
  c->send_.Close();
  fan_->Remove(c);
  for (const auto& name : c->subscriptions_) {
    auto it = channels_.find(name);
    if (it == channels_.end()) continue;
    it->second.erase(c);
    if (it->second.empty()) channels_.erase(it);
  }
}

// A bounded number per turn, so that joins and leaves do not wait long.
void Hub::fanOut() {
  constexpr int kPerTurn = 64;
  for (int i = 0; i < kPerTurn && fan_->HasRoom(); ++i) {
    auto msg = broadcast_.TryReceive();
    if (!msg) return;
    evictLater(fan_->Send(*msg));
  }
}

void Hub::evictLater(std::vector<std::shared_ptr<Client>> full) {
  if (full.empty()) return;
  {
    std::lock_guard lk(loop_mu_);
    for (auto& c : full) evict_.push_back(std::move(c));
  }
  loop_cv_.notify_one();
}

void Hub::stop() {
  {
    std::unique_lock lk(mu_);
    for (const auto& c : clients_) c->send_.Close();
    clients_.clear();
  }
  fan_->Clear();
  std::vector<std::unique_ptr<Handoff>> unwaited;
  {
    std::lock_guard lk(loop_mu_);
    running_ = false;
    stopped_ = true;
    evict_.clear();
    // Nobody waits for these: finish them here. Waited ones see stopped_.
    auto unwaitedOnes = [&](Handoff* h) {
      if (!h->then && !h->joined) return false;
      unwaited.emplace_back(h);
      return true;
    };
    std::erase_if(unregister_, unwaitedOnes);
    std::erase_if(register_, unwaitedOnes);
  }
  handoff_cv_.notify_all();
  for (auto& h : unwaited) finishUnwaited(*h);
}

void Hub::finishUnwaited(Handoff& h) {
  if (h.then) h.then();
  if (h.joined) h.joined(NewError("ws: hub is not running"));
}

void Hub::RegisterThen(const std::shared_ptr<Client>& client, std::function<void(Error)> joined) {
  auto h = std::make_unique<Handoff>(Handoff{client, false, {}, std::move(joined)});
  {
    std::lock_guard lk(loop_mu_);
    if (!stopped_) {
      register_.push_back(h.release());
      loop_cv_.notify_one();
      return;
    }
  }
  finishUnwaited(*h);
}

Error Hub::Register(const std::shared_ptr<Client>& client) {
  Handoff h{client, false, {}, {}};
  std::unique_lock lk(loop_mu_);
  if (stopped_) return NewError("ws: hub is not running");
  register_.push_back(&h);
  loop_cv_.notify_one();
  handoff_cv_.wait(lk, [&] { return h.done || stopped_; });
  if (h.done) return {};
  std::erase(register_, &h);
  return NewError("ws: hub is not running");
}

void Hub::Unregister(const std::shared_ptr<Client>& client) {
  Handoff h{client, false, {}, {}};
  std::unique_lock lk(loop_mu_);
  if (stopped_) return;
  unregister_.push_back(&h);
  loop_cv_.notify_one();
  handoff_cv_.wait(lk, [&] { return h.done || stopped_; });
  if (!h.done) std::erase(unregister_, &h);
}

void Hub::UnregisterThen(const std::shared_ptr<Client>& client, std::function<void()> then) {
  auto h = std::make_unique<Handoff>(Handoff{client, false, std::move(then), {}});
  {
    std::lock_guard lk(loop_mu_);
    if (!stopped_) {
      unregister_.push_back(h.release());
      loop_cv_.notify_one();
      return;
    }
  }
  finishUnwaited(*h);
}

void Hub::Subscribe(const std::shared_ptr<Client>& client, const std::string& channel) {
  std::unique_lock lk(mu_);
  channels_[channel].insert(client);
  std::unique_lock clk(client->mu_);
  client->subscriptions_.insert(channel);
}

void Hub::Unsubscribe(const std::shared_ptr<Client>& client, const std::string& channel) {
  std::unique_lock lk(mu_);
  if (auto it = channels_.find(channel); it != channels_.end()) {
    it->second.erase(client);
    if (it->second.empty()) channels_.erase(it);
  }
  std::unique_lock clk(client->mu_);
  client->subscriptions_.erase(channel);
}

Error Hub::Broadcast(Message message) {
  message.Timestamp = now();
  auto bytes = encode(message);
  if (!bytes) return bytes.error();
  if (!broadcast_.TrySend(std::move(*bytes))) return NewError("broadcast channel full");
  wakeLoop();
  return {};
}

Error Hub::SendToChannel(const std::string& channel, Message message) {
  message.Channel = channel;
  message.Timestamp = now();
  auto bytes = encode(message);
  if (!bytes) return bytes.error();
  std::vector<std::shared_ptr<Client>> subscribers;
  {
    std::shared_lock lk(mu_);
    auto it = channels_.find(channel);
    if (it == channels_.end()) return {};
    subscribers.assign(it->second.begin(), it->second.end());
  }
  for (const auto& c : subscribers) c->send_.TrySend(*bytes);
  return {};
}

Error Hub::SendProcessOutput(const std::string& process_id, const std::string& output) {
  Message m;
  m.Type = std::string(kProcessOutput);
  m.ProcessID = process_id;
  m.Data = json::Value(output);
  return SendToChannel("process:" + process_id, std::move(m));
}

Error Hub::SendProcessStatus(const std::string& process_id, const std::string& status,
                             int64_t exit_code) {
  json::Object data;
  data["exitCode"] = exit_code;
  data["status"] = status;
  Message m;
  m.Type = std::string(kProcessStatus);
  m.ProcessID = process_id;
  m.Data = json::Value(std::move(data));
  return SendToChannel("process:" + process_id, std::move(m));
}

Error Hub::SendError(const std::string& text) {
  Message m;
  m.Type = std::string(kError);
  m.Data = json::Value(text);
  return Broadcast(std::move(m));
}

Error Hub::SendEvent(const std::string& event, json::Value data) {
  json::Object o;
  o["data"] = std::move(data);
  o["event"] = event;
  Message m;
  m.Type = std::string(kEvent);
  m.Data = json::Value(std::move(o));
  return Broadcast(std::move(m));
}

int Hub::ClientCount() const {
  std::shared_lock lk(mu_);
  return static_cast<int>(clients_.size());
}

int Hub::ChannelCount() const {
  std::shared_lock lk(mu_);
  return static_cast<int>(channels_.size());
}

int Hub::ChannelSubscriberCount(const std::string& channel) const {
  std::shared_lock lk(mu_);
  auto it = channels_.find(channel);
  return it == channels_.end() ? 0 : static_cast<int>(it->second.size());
}

HubStats Hub::Stats() const {
  std::shared_lock lk(mu_);
  return HubStats{static_cast<int64_t>(clients_.size()), static_cast<int64_t>(channels_.size())};
}

Seq<std::shared_ptr<Client>> Hub::AllClients() const {
  std::vector<std::shared_ptr<Client>> items;
  {
    std::shared_lock lk(mu_);
    items.assign(clients_.begin(), clients_.end());
  }
  return seqOf(std::move(items));
}

Seq<std::string> Hub::AllChannels() const {
  std::vector<std::string> items;
  {
    std::shared_lock lk(mu_);
    items.reserve(channels_.size());
    for (const auto& kv : channels_) items.push_back(kv.first);
  }
  return seqOf(std::move(items));
}

}  // namespace tamo::ws
