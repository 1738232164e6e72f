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

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace mailgauge::metrics {

template <class Result>
class SharedScan {
 public:
  using ScanFunc = std::function<std::shared_ptr<const Result>()>;

  std::shared_ptr<const Result> Next(const ScanFunc& scan) {
    std::unique_lock lock(mu_);
    if (!next_) next_ = std::make_shared<Round>();
    std::shared_ptr<Round> mine = next_;
    ++waiting_;
    // A round whose runner threw is neither running nor done: a waiter runs it.
    while (!mine->done && running_) cv_.wait(lock);
    --waiting_;
    if (mine->done) return mine->result;
    running_ = mine;
    if (next_ == mine) next_.reset();
    lock.unlock();
    struct EndRound {
      SharedScan* self;
      ~EndRound() {
        std::lock_guard relock(self->mu_);
        self->running_.reset();
        self->cv_.notify_all();
      }
    };
    std::shared_ptr<const Result> result;
    {
      EndRound end{this};
      result = scan();
      std::lock_guard relock(mu_);
      mine->result = result;
      mine->done = true;
    }
    return result;
  }

  // Callers waiting for a scan to begin or end, its runner excluded; for
  // observing a crowd in tests.
  int Waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  struct Round {
    bool done = false;
    std::shared_ptr<const Result> result;
  };
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::shared_ptr<Round> running_;  // the scan in progress, if any
  std::shared_ptr<Round> next_;     // the scan arriving callers join
  int waiting_ = 0;
};

}  // namespace mailgauge::metrics
