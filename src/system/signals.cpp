#include "system/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

namespace tamo::system {
namespace {

// The self-pipe between the handler and the watcher thread. It is made once
// and never closed, so a handler still running on another thread while a
// release happens can never write into a reused descriptor.
std::atomic<int> g_write_fd{-1};
int g_read_fd = -1;
std::once_flag g_pipe_once;
Error g_pipe_err;

std::mutex g_active_mu;
bool g_active = false;

extern "C" void onSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  int fd = g_write_fd.load(std::memory_order_relaxed);
  if (fd >= 0) (void)!::write(fd, &b, 1);
  errno = saved;
}

void makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_pipe_err = FromErrno(errno, "pipe");
    return;
  }
  g_read_fd = fds[0];
  g_write_fd.store(fds[1]);
}

void drainPipe() {
  unsigned char buf[256];
  while (::read(g_read_fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

struct SignalContext::Impl {
  Context ctx = Context::Background();
  Context::CancelFunc cancel;
  std::vector<int> signals;
  std::vector<struct sigaction> previous;
  std::thread watcher;
  std::atomic<int> caught{0};
  std::mutex mu;
  bool released = false;

  void watch() {
    unsigned char buf[64];
    while (true) {
      struct pollfd p = {g_read_fd, POLLIN, 0};
      int r = ::poll(&p, 1, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return;
      }
      ssize_t n = ::read(g_read_fd, buf, sizeof buf);
      for (ssize_t i = 0; i < n; i++) {
        if (buf[i] == 0) return;  // the release token
        int expected = 0;
        caught.compare_exchange_strong(expected, buf[i]);
        cancel();
      }
    }
  }
};

SignalContext::SignalContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SignalContext::~SignalContext() { Release(); }

Result<std::unique_ptr<SignalContext>> SignalContext::Notify(const Context& parent,
                                                             std::vector<int> signals) {
  std::call_once(g_pipe_once, makePipe);
  if (g_pipe_err) return Fail(g_pipe_err);
  if (signals.empty()) signals = {SIGINT, SIGTERM};
  {
    std::lock_guard lock(g_active_mu);
    if (g_active) return Fail(NewError("signal notification already active"));
    g_active = true;
  }
  auto impl = std::make_unique<Impl>();
  auto [ctx, cancel] = parent.WithCancel();
  impl->ctx = ctx;
  impl->cancel = cancel;
  impl->signals = signals;
  // Bytes left by handlers that raced an earlier release are stale.
  drainPipe();

  struct sigaction sa = {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : signals) {
    struct sigaction old = {};
    if (::sigaction(sig, &sa, &old) != 0) {
      Error err = FromErrno(errno, "sigaction");
      for (size_t i = 0; i < impl->previous.size(); i++) {
        ::sigaction(impl->signals[i], &impl->previous[i], nullptr);
      }
      std::lock_guard lock(g_active_mu);
      g_active = false;
      return Fail(err);
    }
    impl->previous.push_back(old);
  }
  Impl* raw = impl.get();
  impl->watcher = std::thread([raw] { raw->watch(); });
  return std::unique_ptr<SignalContext>(new SignalContext(std::move(impl)));
}

const Context& SignalContext::Ctx() const { return impl_->ctx; }

int SignalContext::Caught() const { return impl_->caught.load(); }

void SignalContext::Release() {
  std::lock_guard lock(impl_->mu);
  if (impl_->released) return;
  impl_->released = true;
  for (size_t i = 0; i < impl_->signals.size(); i++) {
    ::sigaction(impl_->signals[i], &impl_->previous[i], nullptr);
  }
  unsigned char token = 0;
  int fd = g_write_fd.load();
  while (::write(fd, &token, 1) < 0 && (errno == EINTR || errno == EAGAIN)) {
    std::this_thread::yield();
  }
  impl_->watcher.join();
  impl_->cancel();
  std::lock_guard active(g_active_mu);
  g_active = false;
}

}  // namespace tamo::system
