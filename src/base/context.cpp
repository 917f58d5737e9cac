#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tamo {

const Error& ErrCanceled() {
  static const Error e = NewError("context canceled");
  return e;
}
const Error& ErrDeadlineExceeded() {
  static const Error e = NewError("context deadline exceeded");
  return e;
}

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool woken = false;  // set after the callbacks ran; what waiters wait for
  bool never = false;  // Background: nothing can end it
  Error err;
  std::optional<Clock::time_point> deadline;
  uint64_t watch_id = 0;  // entry in the deadline watcher, 0 when none
  std::shared_ptr<State> parent;
  std::vector<std::weak_ptr<State>> children;
  size_t prune_at = 16;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_callback = 1;
};

namespace {

using State = Context::State;
void Cancel(const std::shared_ptr<State>& s, const Error& err);

// One thread ends every context whose deadline passes.
class DeadlineWatcher {
 public:
  static DeadlineWatcher& Get() {
    static DeadlineWatcher* w = new DeadlineWatcher();  // lives until exit
    return *w;
  }
  uint64_t Add(Context::Clock::time_point when, std::weak_ptr<State> s) {
    std::lock_guard lk(mu_);
    uint64_t id = next_id_++;
    entries_.emplace(Key{when, id}, std::move(s));
    cv_.notify_one();
    return id;
  }
  void Remove(Context::Clock::time_point when, uint64_t id) {
    std::lock_guard lk(mu_);
    entries_.erase(Key{when, id});
  }

 private:
  using Key = std::pair<Context::Clock::time_point, uint64_t>;
  DeadlineWatcher() {
    std::thread([this] { Loop(); }).detach();
  }
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = entries_.begin();
      // Copy the time: Remove() may erase the entry while we wait.
      const auto when = first->first.first;
      if (Context::Clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      std::shared_ptr<State> s = first->second.lock();
      entries_.erase(first);
      lk.unlock();
      if (s) Cancel(s, ErrDeadlineExceeded());
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<State>> entries_;
  uint64_t next_id_ = 1;
};

void Cancel(const std::shared_ptr<State>& s, const Error& err) {
  std::map<uint64_t, std::function<void()>> callbacks;
  std::vector<std::weak_ptr<State>> children;
  std::shared_ptr<State> parent;
  {
    std::lock_guard lk(s->mu);
    if (s->done || s->never) return;
    s->done = true;
    s->err = err;
    callbacks.swap(s->callbacks);
    children.swap(s->children);
    parent = s->parent;
    if (s->watch_id != 0) DeadlineWatcher::Get().Remove(*s->deadline, s->watch_id);
    s->watch_id = 0;
  }
  for (auto& [id, fn] : callbacks) fn();
  {
    std::lock_guard lk(s->mu);
    s->woken = true;
  }
  s->cv.notify_all();
  for (auto& w : children)
    if (auto c = w.lock()) Cancel(c, err);
  if (parent) {
    std::lock_guard lk(parent->mu);
    std::erase_if(parent->children, [&](const std::weak_ptr<State>& w) {
      auto c = w.lock();
      return !c || c == s;
    });
  }
}

std::shared_ptr<State> MakeChild(const std::shared_ptr<State>& parent,
                                 std::optional<Context::Clock::time_point> deadline) {
  auto child = std::make_shared<State>();
  std::optional<Context::Clock::time_point> pd;
  bool parent_done = false;
  Error parent_err;
  {
    std::lock_guard lk(parent->mu);
    pd = parent->deadline;
    if (parent->done) {
      parent_done = true;
      parent_err = parent->err;
    } else if (!parent->never) {
      child->parent = parent;
      if (parent->children.size() >= parent->prune_at) {
        std::erase_if(parent->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
        parent->prune_at = std::max<size_t>(16, parent->children.size() * 2);
      }
      parent->children.push_back(child);
    }
  }
  if (pd && (!deadline || *pd < *deadline)) deadline = pd;
  child->deadline = deadline;
  if (parent_done) {
    Cancel(child, parent_err);
    return child;
  }
  if (deadline) {
    if (*deadline <= Context::Clock::now()) {
      Cancel(child, ErrDeadlineExceeded());
    } else {
      std::lock_guard lk(child->mu);
      child->watch_id = DeadlineWatcher::Get().Add(*deadline, child);
    }
  }
  return child;
}

}  // namespace

Context Context::Background() {
  static const std::shared_ptr<State> bg = [] {
    auto s = std::make_shared<State>();
    s->never = true;
    return s;
  }();
  return Context(bg);
}

std::pair<Context, Context::CancelFunc> Context::WithCancel() const {
  auto child = MakeChild(s_, std::nullopt);
  std::weak_ptr<State> w = child;
  return {Context(child), [w] {
            if (auto c = w.lock()) Cancel(c, ErrCanceled());
          }};
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(Clock::time_point deadline) const {
  auto child = MakeChild(s_, deadline);
  std::weak_ptr<State> w = child;
  return {Context(child), [w] {
            if (auto c = w.lock()) Cancel(c, ErrCanceled());
          }};
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

bool Context::Done() const {
  std::lock_guard lk(s_->mu);
  return s_->done;
}

Error Context::Err() const {
  std::lock_guard lk(s_->mu);
  return s_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

bool Context::WaitFor(Clock::duration timeout) const {
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, timeout, [&] { return s_->woken; });
}

void Context::Wait() const {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->woken; });
}

std::shared_ptr<void> Context::OnDone(std::function<void()> fn) const {
  uint64_t id;
  {
    std::lock_guard lk(s_->mu);
    if (!s_->done) {
      id = s_->next_callback++;
      s_->callbacks.emplace(id, std::move(fn));
      std::weak_ptr<State> w = s_;
      return std::shared_ptr<void>(nullptr, [w, id](void*) {
        if (auto s = w.lock()) {
          std::lock_guard lk(s->mu);
          s->callbacks.erase(id);
        }
      });
    }
  }
  fn();
  return std::shared_ptr<void>();
}

}  // namespace tamo
