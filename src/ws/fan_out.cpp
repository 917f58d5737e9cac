#include "ws/fan_out.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <mutex>
#include <optional>
#include <span>

#include "net/websocket.h"
#include "ws/client.h"
#include "ws/wake.h"

namespace tamo::ws {

namespace asio = boost::asio;

namespace {

using IoExecutor = asio::io_context::executor_type;

// Puts `run` on every client's queue, one put per client; returns the clients
// that had no room for all of it (a closed queue is not full: its client has
// left and will get nothing more).
FanOut::Clients putOnEach(const FanOut::Clients& clients, std::span<const Bytes> run) {
  FanOut::Clients full;
  if (run.empty()) return full;
  for (const auto& c : clients) {
    SendQueue& q = c->Queue();
    if (q.TrySendAll(run) < run.size() && !q.Closed()) full.push_back(c);
  }
  return full;
}

}  // namespace

// One shard: the clients it serves and the messages waiting for them.
class FanOutShard : public std::enable_shared_from_this<FanOutShard> {
 public:
  struct Op {
    enum Kind { kMessage, kAdd, kRemove, kClear } kind;
    Bytes msg;
    std::shared_ptr<Client> client;
  };

  FanOutShard(IoExecutor io, std::shared_ptr<const FanOut::Callbacks> cb)
      : io(io), callbacks(std::move(cb)) {}

  // Hands `op` over, and the shard to an I/O thread unless it is there already.
  void submit(Op op) {
    bool post = false;
    {
      std::lock_guard lk(mu);
      if (op.kind == Op::kMessage) ++taken_messages;
      inbox.push_back(std::move(op));
      post = !scheduled;
      scheduled = true;
    }
    if (post) asio::post(io, [self = shared_from_this()] { self->drain(); });
  }

  // On an I/O thread; one drain at a time (`scheduled`).
  void drain() {
    std::vector<Op> work;
    for (;;) {
      size_t messages = 0;
      {
        std::lock_guard lk(mu);
        if (inbox.empty()) {
          scheduled = false;
          return;
        }
        work.swap(inbox);
        messages = taken_messages;
        taken_messages = 0;
      }
      // The loop may fill the inbox again while this batch is put.
      const size_t before = waiting.fetch_sub(messages);
      if (before >= FanOut::kWindow && before - messages < FanOut::kWindow) callbacks->room();
      apply(work);
      work.clear();
    }
  }

  // Applies `work` in order, each run of messages with one put per client;
  // returns the number of messages.
  size_t apply(std::vector<Op>& work) {
    size_t messages = 0;
    std::vector<Bytes> run;
    auto flush = [&] {
      if (run.empty()) return;
      FanOut::Clients full;
      {
        // The writers woken by these puts go on together, after them.
        WakeScope wakes;
        full = putOnEach(clients, run);
      }
      if (!full.empty()) callbacks->full(std::move(full));
      run.clear();
    };
    for (auto& op : work) {
      if (op.kind == Op::kMessage) {
        run.push_back(std::move(op.msg));
        ++messages;
        continue;
      }
      flush();
      switch (op.kind) {
        case Op::kAdd:
          op.client->fan_slot_ = clients.size();
          clients.push_back(std::move(op.client));
          break;
        case Op::kRemove: {
          const size_t i = op.client->fan_slot_;
          if (i < clients.size() && clients[i] == op.client) {
            if (i + 1 != clients.size()) {
              clients[i] = std::move(clients.back());
              clients[i]->fan_slot_ = i;
            }
            clients.pop_back();
          }
          break;
        }
        case Op::kClear:
          clients.clear();
          break;
        case Op::kMessage:
          break;
      }
    }
    flush();
    return messages;
  }

  const IoExecutor io;
  const std::shared_ptr<const FanOut::Callbacks> callbacks;
  // Messages in the inbox; the loop reads it for HasRoom.
  std::atomic<size_t> waiting{0};
  // Joined clients assigned here; the loop's own count.
  size_t members = 0;

  std::mutex mu;  // guards inbox, taken_messages and scheduled
  std::vector<Op> inbox;
  size_t taken_messages = 0;  // of inbox
  bool scheduled = false;

  // The shard's own state, touched only by its drain.
  FanOut::Clients clients;
};

FanOut::FanOut(Callbacks callbacks)
    : callbacks_(std::make_shared<const Callbacks>(std::move(callbacks))) {}

FanOut::~FanOut() = default;

std::shared_ptr<FanOutShard> FanOut::shardFor(const Client& c) {
  if (!c.conn_) return nullptr;
  // Accepted connections run on their I/O context directly, dialled ones on a
  // strand of it; either way the context has one thread of its own.
  auto ex = c.conn_->GetExecutor();
  std::optional<IoExecutor> io;
  if (const auto* strand = ex.target<asio::strand<IoExecutor>>()) {
    io = strand->get_inner_executor();
  } else if (const auto* plain = ex.target<IoExecutor>()) {
    io = *plain;
  }
  if (!io) return nullptr;
  auto& shard = shards_[&io->context()];
  if (!shard) shard = std::make_shared<FanOutShard>(*io, callbacks_);
  return shard;
}

void FanOut::Add(const std::shared_ptr<Client>& c) {
  auto shard = shardFor(*c);
  c->fan_shard_ = shard;
  if (!shard) {
    local_.push_back(c);
    return;
  }
  ++shard->members;
  shard->submit({FanOutShard::Op::kAdd, {}, c});
}

void FanOut::Remove(const std::shared_ptr<Client>& c) {
  auto shard = std::move(c->fan_shard_);
  c->fan_shard_.reset();
  if (!shard) {
    std::erase(local_, c);
    return;
  }
  shard->submit({FanOutShard::Op::kRemove, {}, c});
  // A context without clients may go away: forget its shard.
  if (--shard->members == 0) shards_.erase(&shard->io.context());
}

bool FanOut::HasRoom() const {
  return std::all_of(shards_.begin(), shards_.end(),
                     [](const auto& kv) { return kv.second->waiting.load() < kWindow; });
}

FanOut::Clients FanOut::Send(const Bytes& msg) {
  for (const auto& [key, s] : shards_) {
    s->waiting.fetch_add(1);
    // A reference count of the shard's own, so that shards do not contend
    // for one counter as their clients' queues take and drop the message.
    Bytes mine(msg.get(), [keep = msg](const std::string*) {});
    s->submit({FanOutShard::Op::kMessage, std::move(mine), {}});
  }
  return putOnEach(local_, std::span<const Bytes>(&msg, 1));
}

void FanOut::Clear() {
  for (const auto& [key, s] : shards_) s->submit({FanOutShard::Op::kClear, {}, {}});
  shards_.clear();
  local_.clear();
}

}  // namespace tamo::ws
