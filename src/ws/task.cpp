#include "ws/task.h"

#include <pthread.h>

#include <memory>

namespace tamo::ws {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kScale = 4;  // instrumented frames are much larger
#else
constexpr size_t kScale = 1;
#endif

size_t stackBytes(StackSize s) {
  return kScale * (s == StackSize::kJson ? size_t{2} << 20 : size_t{256} << 10);
}

void* trampoline(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

}  // namespace

Error StartTask(std::function<void()> fn, StackSize stack) {
  auto* heap = new std::function<void()>(std::move(fn));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stackBytes(stack));
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, trampoline, heap);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete heap;
    return FromErrno(rc, "pthread_create");
  }
  return {};
}

}  // namespace tamo::ws
