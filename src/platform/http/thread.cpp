/*
 * Starts a POSIX thread on a heap copy of the callable and keeps in joinable_ whether a join is
 * still due. It is set only after a successful start and cleared by a join or a move, so a started
 * thread is joined once.
 */
#include "platform/http/thread.h"

#include <memory>
#include <system_error>
#include <utility>

#include "platform/http/limits.h"

namespace platform::http {
namespace {

void* Run(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

}  // namespace

Thread::Thread(std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, limits::kThreadStackBytes);
  auto arg = std::make_unique<std::function<void()>>(std::move(fn));
  const int rc = pthread_create(&id_, &attr, Run, arg.get());
  pthread_attr_destroy(&attr);
  // Here arg still owns the callable and frees it as the exception leaves.
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_create");
  arg.release();  // the thread owns it now
  joinable_ = true;
}

Thread::Thread(Thread&& other) noexcept
    : id_(other.id_), joinable_(std::exchange(other.joinable_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // The thread held so far must end before its id is overwritten, so assignment can block.
    Join();
    id_ = other.id_;
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

void Thread::Join() {
  if (joinable_) {
    pthread_join(id_, nullptr);
    joinable_ = false;
  }
}

}  // namespace platform::http
