// Threads that scans hand work to. A thread starts when work is handed out
// and none is free, and ends after kScanWorkerIdle without work, so a daemon
// that nobody scrapes holds none; one scraped every few seconds keeps them.
//
//   ScanPool::Batch batch(ScanPool::Shared());
//   for (Queue& q : queues) batch.Add([&q] { q.Scan(); });
//   batch.Wait();  // runs what no helper took, then waits for the rest
//
// The caller of Wait() always works on its own batch, so a batch finishes
// even when no thread can be started; with none of its own left to take, it
// takes those of a leaf batch rather than idle. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <thread>

#include "platform/sync/mutex.h"

namespace mailgauge::spool {

// The most threads one scan runs on, the caller's included.
inline constexpr std::size_t kMaxScanThreads = 5;
// Longer than the scrape intervals in use, so a scraped daemon keeps them.
inline constexpr std::chrono::seconds kScanWorkerIdle{90};

class ScanPool {
 public:
  explicit ScanPool(std::size_t helpers,
                    std::chrono::steady_clock::duration idle = kScanWorkerIdle);
  ~ScanPool();  // after every batch is done; stops and joins the helpers
  ScanPool(const ScanPool&) = delete;
  ScanPool& operator=(const ScanPool&) = delete;

  // The process's pool: one helper fewer than the CPUs it may run on when
  // first asked for, within kMaxScanThreads.
  static ScanPool& Shared();

  std::size_t helpers() const { return slots_; }
  // Helper threads alive now; for tests.
  std::size_t Alive() const;

  // Tasks one caller waits for. A task that throws stops the rest of its
  // batch from starting; Wait() throws the first exception again once none
  // of the batch's tasks runs any more.
  class Batch {
   public:
    // A leaf batch's tasks never wait for a batch, so the callers of Wait()
    // of other batches may run them while they wait.
    explicit Batch(ScanPool& pool, bool leaf = false);
    ~Batch();  // waits as Wait() does, dropping an exception
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    void Add(std::function<void()> task);
    // Tasks added and not yet finished.
    std::size_t Pending() const;
    // Runs one task no helper has taken on the caller's thread or, with none
    // left to take, waits until one of those running ends.
    void RunOrAwaitOne();
    void Wait();

   private:
    friend class ScanPool;
    ScanPool& pool_;
    const bool leaf_;
    std::deque<std::function<void()>> queued_ GUARDED_BY(pool_.mu_);
    std::size_t running_ GUARDED_BY(pool_.mu_) = 0;
    std::exception_ptr failure_ GUARDED_BY(pool_.mu_);
  };

 private:
  struct Helper {
    std::thread thread;
    bool alive = false;
  };
  // Takes the next task of `batch` and runs it with mu_ released.
  void RunNext(Batch& batch) REQUIRES(mu_);
  // Wakes an idle helper for a new task, or starts one in a free slot.
  void Wake() REQUIRES(mu_);
  void Work(Helper& self);
  // The first leaf batch with tasks to take, or null.
  Batch* LeafWithWork() const REQUIRES(mu_);

  const std::chrono::steady_clock::duration idle_;
  const std::size_t slots_;
  mutable platform::sync::Mutex mu_;
  std::condition_variable work_;  // a task was added, or stopping
  std::condition_variable done_;  // a task ended, or a leaf task was added
  // With queued tasks, oldest first.
  std::list<Batch*> batches_ GUARDED_BY(mu_);
  // Slots, fixed in number; joined without the lock only once stopping.
  std::deque<Helper> helpers_ GUARDED_BY(mu_);
  // Waiting for work and not yet woken.
  std::size_t idle_helpers_ GUARDED_BY(mu_) = 0;
  // Woken for work and not yet up.
  std::size_t wakes_ GUARDED_BY(mu_) = 0;
  // Callers of Wait() asleep on done_.
  std::size_t waiting_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace mailgauge::spool
