// Scans of the spool shared between concurrent scrapes.
//
//   SharedScan<Figures> shared;
//   std::shared_ptr<const Figures> f = shared.Next([] { return ReadSpool(); });
//
// Next() answers from a scan that begins after the call: when none runs, the
// caller runs one itself; while one runs, callers join the next scan, which
// the first of them starts as soon as the running one ends and whose result
// they all get. So at most one scan runs and one waits, however many callers
// there are, and nothing outlives the callers that share it.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>

#include "platform/sync/mutex.h"

namespace mailgauge::spool {

template <class Result>
class SharedScan {
 public:
  using ScanFunc = std::function<std::shared_ptr<const Result>()>;

  std::shared_ptr<const Result> Next(const ScanFunc& scan) {
    platform::sync::MutexLock lock(mu_);
    if (!next_) next_ = std::make_shared<Round>();
    std::shared_ptr<Round> mine = next_;
    ++waiting_;
    // A round whose runner threw is neither running nor done: a waiter runs it.
    while (!mine->done.load(std::memory_order_acquire) && running_) {
      if (!mine->watched) {
        // One waiter watches for the scan before to end, to run this one.
        mine->watched = true;
        while (running_ && !mine->done.load(std::memory_order_acquire)) lock.Wait(cv_);
        mine->watched = false;
        continue;
      }
      // The others sleep until the round ends, without the lock: a crowd woken
      // at once would only queue for it.
      unsigned ends = mine->ends.load(std::memory_order_acquire);
      lock.Unlock();
      mine->ends.wait(ends, std::memory_order_acquire);
      if (mine->done.load(std::memory_order_acquire)) {
        --waiting_;
        return mine->result;
      }
      lock.Lock();
    }
    --waiting_;
    if (mine->done.load(std::memory_order_acquire)) return mine->result;
    running_ = mine;
    if (next_ == mine) next_.reset();
    lock.Unlock();
    std::shared_ptr<const Result> result;
    try {
      result = scan();
    } catch (...) {
      End(*mine, nullptr, false);
      throw;
    }
    End(*mine, result, true);
    return result;
  }

  // Callers waiting for a scan to begin or end, its runner excluded; for
  // observing a crowd in tests.
  int Waiting() const { return waiting_.load(); }

 private:
  struct Round {
    std::atomic<bool> done{false};
    std::atomic<unsigned> ends{0};         // times a scan of it ended, done or not
    bool watched = false;                  // guarded by the SharedScan's mu_
    std::shared_ptr<const Result> result;  // set before done
  };

  void End(Round& round, std::shared_ptr<const Result> result, bool done) {
    {
      platform::sync::MutexLock lock(mu_);
      if (done) {
        round.result = std::move(result);
        round.done.store(true, std::memory_order_release);
      }
      round.ends.fetch_add(1, std::memory_order_release);
      running_.reset();
    }
    round.ends.notify_all();
    cv_.notify_all();
  }

  mutable platform::sync::Mutex mu_;
  std::condition_variable cv_;  // a scan ended
  // The scan in progress, if any.
  std::shared_ptr<Round> running_ GUARDED_BY(mu_);
  // The scan arriving callers join.
  std::shared_ptr<Round> next_ GUARDED_BY(mu_);
  std::atomic<int> waiting_{0};
};

}  // namespace mailgauge::spool
