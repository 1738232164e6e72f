// A scan run on a thread of its own, for callers that must answer by a
// deadline whether or not it has ended.
//
//   BackgroundScan<Figures> scans([] { return ReadSpool(); });
//   std::uint64_t mine = scans.Request();  // a scan that begins after this call
//   if (!scans.WaitUntil(mine, deadline)) UseOlder(scans.Latest());
//
// One thread, started by the first Request(), runs the scans one after the
// other: at most one runs and one more is asked for, however many callers
// there are. A scan whose callers stopped waiting runs to its end, and its
// result is the next Latest(). The destructor waits for a running scan.
//
// Thread-safe.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "platform/sync/mutex.h"

namespace mailgauge::spool {

template <class Result>
class BackgroundScan {
 public:
  using Clock = std::chrono::steady_clock;
  using ScanFunc = std::function<std::shared_ptr<const Result>()>;
  struct Ended {
    std::shared_ptr<const Result> result;
    std::uint64_t generation = 0;  // the first scan is 1
    Clock::duration took{};
  };

  explicit BackgroundScan(ScanFunc scan) : scan_(std::move(scan)) {}
  ~BackgroundScan() {
    {
      platform::sync::MutexLock lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  BackgroundScan(const BackgroundScan&) = delete;
  BackgroundScan& operator=(const BackgroundScan&) = delete;

  // Asks for a scan that begins after this call and returns its generation.
  std::uint64_t Request() {
    platform::sync::MutexLock lock(mu_);
    wanted_ = began_ + 1;
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    cv_.notify_all();
    return wanted_;
  }

  // Whether scan `generation` ended (with a result or not) by `until`.
  bool WaitUntil(std::uint64_t generation, Clock::time_point until) {
    platform::sync::MutexLock lock(mu_);
    while (ended_ < generation) {
      if (!lock.WaitUntil(cv_, until)) return ended_ >= generation;
    }
    return true;
  }

  // The last scan that ended with a result.
  std::optional<Ended> Latest() const {
    platform::sync::MutexLock lock(mu_);
    return latest_;
  }

  // When scan `generation` should end if every scan takes `took`: after the
  // one running, if that is an older one.
  Clock::time_point PredictedEnd(std::uint64_t generation, Clock::duration took) const {
    platform::sync::MutexLock lock(mu_);
    Clock::time_point now = Clock::now();
    if (ended_ >= generation) return now;
    if (began_ == ended_) return now + took;  // nothing running: it begins now
    Clock::time_point running_ends = began_at_ + took;
    if (began_ >= generation) return running_ends;
    return std::max(running_ends, now) + took;
  }

 private:
  void Run() {
    platform::sync::MutexLock lock(mu_);
    while (true) {
      while (!stopping_ && wanted_ <= began_) lock.Wait(cv_);
      if (stopping_) return;
      const std::uint64_t generation = ++began_;
      const Clock::time_point began = began_at_ = Clock::now();
      lock.Unlock();
      std::shared_ptr<const Result> result;
      try {
        result = scan_();
      } catch (...) {
        // Nobody to throw to: the latest result stays the one before.
      }
      const Clock::duration took = Clock::now() - began;
      lock.Lock();
      if (result) latest_ = Ended{std::move(result), generation, took};
      ended_ = generation;
      cv_.notify_all();
    }
  }

  const ScanFunc scan_;
  mutable platform::sync::Mutex mu_;
  std::condition_variable cv_;  // a scan asked for or ended, or stopping
  std::uint64_t wanted_ GUARDED_BY(mu_) = 0;
  std::uint64_t began_ GUARDED_BY(mu_) = 0;
  std::uint64_t ended_ GUARDED_BY(mu_) = 0;
  Clock::time_point began_at_ GUARDED_BY(mu_);
  std::optional<Ended> latest_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  // Started under mu_ by Request(); joined once no caller is left.
  std::thread thread_;
};

}  // namespace mailgauge::spool
