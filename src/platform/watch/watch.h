// Directories watched with inotify, their events handed to a callback on a
// thread of the watcher's own.
//
//   auto w = platform::watch::Watcher::Start({.event = on_event, .tick = on_tick});
//   platform::UniqueFd dir(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
//   platform::Result<int> wd = w.value()->AddFd(dir.get());
//   w.value()->Sync(std::chrono::seconds(1));  // events so far are handed over
//
// A thread drains the kernel's queue as events come, not a scrape: between
// scrapes a busy spool fills the kernel's queue (fs.inotify.max_queued_events,
// 16384 by default) in seconds, and every overflow costs a full listing.
// The thread sleeps in poll() on the inotify descriptor and an eventfd, so it
// costs nothing idle; after each read it lets events gather for 100 ms, so a
// busy spool does not wake it for every event, while Sync() and the stop
// still wake it at once.
//
// A failed poll or read, or an exception thrown by a callback, ends the thread
// (Failure() says why, and Sync() answers false from then on); the owner
// starts another watcher.
//
// Thread-safe: AddFd, Remove, Sync, Wake and Failure from any thread; the
// callbacks run on the watcher's thread, one at a time, and Drain only from
// them.
#pragma once

#include <sys/inotify.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/error/error.h"
#include "platform/error/unique_fd.h"
#include "platform/sync/mutex.h"

namespace platform::watch {

// One inotify event; `name` is valid during the callback only. The queue's
// overflow comes as wd -1 with IN_Q_OVERFLOW.
struct Event {
  int wd = -1;
  std::uint32_t mask = 0;
  std::uint32_t cookie = 0;
  std::string_view name;
};

// What a directory's watch reports: entries made, removed, moved in or out,
// written or changed in status, and the directory itself going.
inline constexpr std::uint32_t kDirectoryEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
    IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

class Watcher {
 public:
  using Clock = std::chrono::steady_clock;
  struct Callbacks {
    std::function<void(const Event&)> event;
    // After each read of events, before a Sync() they answer returns.
    std::function<void()> read_end;
    // After each batch of events and whenever its last answer is due; says
    // when it wants to run next.
    std::function<Clock::time_point()> tick;
  };

  static Result<std::unique_ptr<Watcher>> Start(Callbacks callbacks);
  ~Watcher();  // Stop()
  // Stops the thread and waits for it: at once unless in a callback. Once it
  // returns, no callback runs any more.
  void Stop();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches the directory open as `dir_fd` (the inode itself, not a path
  // that could be swapped). Fails with the system's error number kept
  // (ENOSPC: fs.inotify.max_user_watches reached).
  Result<int> AddFd(int dir_fd, std::uint32_t mask = kDirectoryEvents);
  void Remove(int wd);

  // Waits until every event queued before the call has been handed to the
  // callback; false when `timeout` passes first or the thread has stopped.
  bool Sync(std::chrono::milliseconds timeout);
  // Asks for a tick soon.
  void Wake();
  // From a callback only: hands over the events queued so far, so that a long
  // tick does not let the kernel's queue overflow.
  void Drain();
  // Whether the watcher is going; a long tick returns early.
  bool Stopping() const { return stopping_.load(std::memory_order_relaxed); }
  // Why the thread ended on its own (a failed poll or read, or an exception
  // from a callback); empty while it runs or once Stop() ended it.
  std::string Failure() const;

  // The kernel's limits, for messages; -1 when unreadable.
  static long MaxUserWatches();
  static long MaxQueuedEvents();

 private:
  Watcher(UniqueFd inotify, UniqueFd wake, Callbacks callbacks);
  void Loop();
  // Reads what is queued without blocking; false once the descriptor failed.
  bool ReadEvents();
  void ServeSyncs(std::uint64_t asked);
  void End(std::string why);

  UniqueFd inotify_;
  UniqueFd wake_;  // an eventfd: stop, sync or tick
  Callbacks callbacks_;
  std::atomic<bool> stopping_{false};
  mutable sync::Mutex mu_;
  std::condition_variable synced_;
  std::uint64_t sync_asked_ GUARDED_BY(mu_) = 0;
  std::uint64_t sync_served_ GUARDED_BY(mu_) = 0;
  bool ended_ GUARDED_BY(mu_) = false;
  std::string failure_ GUARDED_BY(mu_);
  std::thread thread_;  // last: starts once the rest is built
};

}  // namespace platform::watch
