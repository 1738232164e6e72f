// A joinable thread with a small stack (limits::kThreadStackBytes), so that a
// server can hold thousands of connection threads. Move-only; the destructor
// joins. Not thread-safe itself: one owner.
#pragma once

#include <pthread.h>

#include <functional>

namespace platform::http {

class Thread {
 public:
  Thread() = default;
  // Starts `fn`; throws std::system_error when no thread can be made.
  explicit Thread(std::function<void()> fn);
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  ~Thread() { Join(); }

  void Join();

 private:
  pthread_t id_{};
  bool joinable_ = false;
};

}  // namespace platform::http
