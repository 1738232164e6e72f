/*
 * Runs a thread that sleeps in poll() on an inotify descriptor and an eventfd and hands what it
 * reads to the callbacks. Other threads reach it through the eventfd: Stop() sets its flag and
 * Sync() takes a numbered ticket before they write to it. Drain() notes the newest ticket, reads
 * the queue until it is empty and then serves that ticket, which releases the Sync() calls up to
 * it. However the loop ends, End() releases those still waiting.
 */
#include "platform/watch/watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "platform/error/sys_error.h"

namespace platform::watch {
namespace {

// Room for a few hundred events per read.
constexpr std::size_t kReadBytes = 64 * 1024;
// After a read, events gather this long before the next, unless a Sync() or
// the stop asks sooner: on a busy spool, waking for every event would cost
// more than handling it. At 20,000 events/s that is 2,000, far below the
// kernel's 16,384.
constexpr int kGatherMs = 100;

long ReadLimit(const char* path) {
  std::ifstream in(path);
  long value = -1;
  if (!(in >> value)) return -1;
  return value;
}

}  // namespace

Result<std::unique_ptr<Watcher>> Watcher::Start(Callbacks callbacks) {
  UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify) return SysError("inotify_init1", "", errno);
  UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return SysError("eventfd", "", errno);
  return std::unique_ptr<Watcher>(
      new Watcher(std::move(inotify), std::move(wake), std::move(callbacks)));
}

Watcher::Watcher(UniqueFd inotify, UniqueFd wake, Callbacks callbacks)
    : inotify_(std::move(inotify)),
      wake_(std::move(wake)),
      callbacks_(std::move(callbacks)),
      thread_([this] { Loop(); }) {}

Watcher::~Watcher() { Stop(); }

void Watcher::Stop() {
  stopping_.store(true, std::memory_order_relaxed);
  Wake();
  if (thread_.joinable()) thread_.join();
}

Result<int> Watcher::AddFd(int dir_fd, std::uint32_t mask) {
  // The open directory's own inode, through its descriptor's name.
  std::string path = fmt::format("/proc/self/fd/{}", dir_fd);
  int wd = ::inotify_add_watch(inotify_.get(), path.c_str(), mask);
  if (wd < 0) return SysError("inotify_add_watch", path, errno);
  return wd;
}

void Watcher::Remove(int wd) { ::inotify_rm_watch(inotify_.get(), wd); }

void Watcher::Wake() {
  std::uint64_t one = 1;
  // Fails only when the counter is about to overflow, which still wakes.
  (void)!::write(wake_.get(), &one, sizeof one);
}

bool Watcher::Sync(std::chrono::milliseconds timeout) {
  std::uint64_t mine;
  {
    sync::MutexLock lock(mu_);
    if (ended_) return false;
    // Taken before Wake(), so the drain this wake brings about finds it. With sync_asked_ at 4 the
    // caller gets 5 and waits until sync_served_ is at least 5; one drain can serve several
    // callers.
    mine = ++sync_asked_;
  }
  Wake();
  auto deadline = Clock::now() + timeout;
  sync::MutexLock lock(mu_);
  while (sync_served_ < mine && !ended_) {
    if (!lock.WaitUntil(synced_, deadline)) break;
  }
  return sync_served_ >= mine;
}

void Watcher::Drain() {
  std::uint64_t asked;
  {
    sync::MutexLock lock(mu_);
    // Read before the events: a ticket taken during the read may stand for events queued after it
    // saw the queue empty, so it waits for the next drain.
    asked = sync_asked_;
  }
  if (!ReadEvents()) {
    End(fmt::format("reading inotify events: {}", std::strerror(errno)));
    return;
  }
  ServeSyncs(asked);
}

void Watcher::End(std::string why) {
  sync::MutexLock lock(mu_);
  // The first reason stays: Loop() calls this again, with an empty text, after Drain() has
  // reported a failed read.
  if (!ended_ && !Stopping()) failure_ = std::move(why);
  ended_ = true;
  synced_.notify_all();
}

std::string Watcher::Failure() const {
  sync::MutexLock lock(mu_);
  return failure_;
}

void Watcher::ServeSyncs(std::uint64_t asked) {
  sync::MutexLock lock(mu_);
  if (asked <= sync_served_) return;
  sync_served_ = asked;
  synced_.notify_all();
}

bool Watcher::ReadEvents() {
  alignas(struct inotify_event) char buf[kReadBytes];
  for (;;) {
    ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN;
    }
    if (n == 0) return false;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
      // len counts the name with its padding: a 16-byte header and a len of 16 put the next event
      // 32 bytes on.
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
      Event event{e->wd, e->mask, e->cookie, {}};
      // The name is padded with NULs to its length.
      if (e->len > 0) event.name = std::string_view(e->name, ::strnlen(e->name, e->len));
      callbacks_.event(event);
    }
    if (callbacks_.read_end) callbacks_.read_end();
  }
}

void Watcher::Loop() {
  Clock::time_point next_tick = Clock::now();
  std::string why;
  try {
    while (!Stopping()) {
      // Rounded up: 0.4 ms cut down to 0 would make poll() return at once, over and over, until
      // the tick is due.
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_tick - Clock::now());
      // A tick already due can give a negative wait, which poll() would take as no limit at all.
      int timeout = static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, 60'000));
      struct pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      int ready = ::poll(fds, 2, timeout);
      if (ready < 0 && errno != EINTR) {
        why = fmt::format("poll: {}", std::strerror(errno));
        break;
      }
      if (fds[1].revents & POLLIN) {
        // Resets the counter to zero; otherwise poll() would find the eventfd readable on each
        // pass.
        std::uint64_t count;
        (void)!::read(wake_.get(), &count, sizeof count);
      }
      if (Stopping()) break;
      Drain();
      {
        sync::MutexLock lock(mu_);
        if (ended_) break;
      }
      if (ready > 0 || Clock::now() >= next_tick) next_tick = callbacks_.tick();
      // Only the eventfd is polled here, so new events do not cut the pause short. Its counter is
      // left unread, so the poll() above then returns at once.
      if (fds[0].revents & POLLIN) {
        struct pollfd wake = {wake_.get(), POLLIN, 0};
        (void)::poll(&wake, 1, kGatherMs);
      }
    }
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "an unknown exception";
  }
  End(std::move(why));
}

long Watcher::MaxUserWatches() { return ReadLimit("/proc/sys/fs/inotify/max_user_watches"); }
long Watcher::MaxQueuedEvents() { return ReadLimit("/proc/sys/fs/inotify/max_queued_events"); }

}  // namespace platform::watch
