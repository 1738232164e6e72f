/*
 * Runs queued tasks on a bounded set of helper threads and on the threads that wait for them.
 * Adding a task queues it in its batch, lists the batch in the pool and wakes or starts a helper;
 * helpers take from the oldest listed batch, while a waiter drains its own first. One mutex guards
 * the pool and its batches and is released only while a task runs or a thread sleeps.
 */
#include "spool/scan_pool.h"

#include <sched.h>

#include <algorithm>
#include <system_error>
#include <utility>

namespace mailgauge::spool {
namespace {

// The affinity mask comes first, as it can allow fewer CPUs than the machine has;
// hardware_concurrency() may return 0, hence the floor of 1.
std::size_t UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    return static_cast<std::size_t>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

ScanPool::ScanPool(std::size_t helpers, std::chrono::steady_clock::duration idle)
    : idle_(idle), slots_(helpers), helpers_(helpers) {}

ScanPool::~ScanPool() {
  {
    platform::sync::MutexLock lock(mu_);
    stopping_ = true;
  }
  work_.notify_all();
  // Joined without mu_, which a helper needs to leave Work().
  for (Helper& h : helpers_) {
    if (h.thread.joinable()) h.thread.join();
  }
}

// With 8 usable CPUs the clamp gives 5, so 4 helpers; with 1 it gives none, and callers run
// everything.
ScanPool& ScanPool::Shared() {
  // Never destroyed: a scrape still scanning while the process exits keeps
  // its pool.
  static ScanPool* pool =
      new ScanPool(std::clamp<std::size_t>(UsableCpus(), 1, kMaxScanThreads) - 1);
  return *pool;
}

std::size_t ScanPool::Alive() const {
  platform::sync::MutexLock lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(helpers_.begin(), helpers_.end(), [](const Helper& h) { return h.alive; }));
}

void ScanPool::RunNext(Batch& batch) {
  batch.pool_.mu_.AssertHeld();  // the same mutex: every batch is of this pool
  std::function<void()> task = std::move(batch.queued_.front());
  batch.queued_.pop_front();
  if (batch.queued_.empty()) batches_.remove(&batch);
  // Counted before the lock goes, so that Wait() cannot return, and the batch be destroyed, while
  // the task runs.
  ++batch.running_;
  mu_.unlock();
  std::exception_ptr failure;
  try {
    task();
  } catch (...) {
    failure = std::current_exception();
  }
  task = nullptr;  // what it holds goes before the batch can end
  mu_.lock();
  batch.pool_.mu_.AssertHeld();
  if (failure && !batch.failure_) {
    batch.failure_ = failure;
    // With an empty queue the batch left batches_ when its last task was taken.
    if (!batch.queued_.empty()) batches_.remove(&batch);
    batch.queued_.clear();
  }
  --batch.running_;
  done_.notify_all();
}

void ScanPool::Wake() {
  if (idle_helpers_ > 0) {
    // The waker, not the helper, lowers the count: with one idle helper, a second Add() before it
    // is up sees 0 and tries a free slot instead.
    --idle_helpers_;
    ++wakes_;
    work_.notify_one();
    return;
  }
  for (Helper& h : helpers_) {
    if (h.alive) continue;
    // Ended after idling: already gone, or about to be.
    if (h.thread.joinable()) h.thread.join();
    try {
      h.thread = std::thread(&ScanPool::Work, this, std::ref(h));
      h.alive = true;
    } catch (const std::system_error&) {
      // Out of threads: the callers do the work themselves.
    }
    return;
  }
}

void ScanPool::Work(Helper& self) {
  platform::sync::MutexLock lock(mu_);
  for (;;) {
    if (!batches_.empty()) {
      RunNext(*batches_.front());
      continue;
    }
    if (stopping_) break;
    ++idle_helpers_;
    bool woken = true;
    auto until = std::chrono::steady_clock::now() + idle_;
    while (wakes_ == 0 && !stopping_ && woken) woken = lock.WaitUntil(work_, until);
    // Checked before the timeout, so a helper that timed out just as it was counted busy still
    // takes the work.
    if (wakes_ > 0) {
      --wakes_;  // the waker counted this helper busy
      continue;
    }
    --idle_helpers_;
    if (stopping_ || !woken) break;
  }
  self.alive = false;
}

ScanPool::Batch* ScanPool::LeafWithWork() const {
  for (Batch* b : batches_) {
    if (b->leaf_) return b;
  }
  return nullptr;
}

ScanPool::Batch::Batch(ScanPool& pool, bool leaf) : pool_(pool), leaf_(leaf) {}

ScanPool::Batch::~Batch() {
  try {
    Wait();
  } catch (...) {
    // The caller has its figures from elsewhere by now, or none to give.
  }
}

void ScanPool::Batch::Add(std::function<void()> task) {
  platform::sync::MutexLock lock(pool_.mu_);
  if (failure_) return;  // stopped: the batch fails anyway
  if (queued_.empty()) pool_.batches_.push_back(this);
  queued_.push_back(std::move(task));
  pool_.Wake();
  // Waiters sleep on done_, so work_ would not reach them.
  if (leaf_ && pool_.waiting_ > 0) pool_.done_.notify_all();
}

std::size_t ScanPool::Batch::Pending() const {
  platform::sync::MutexLock lock(pool_.mu_);
  return queued_.size() + running_;
}

void ScanPool::Batch::RunOrAwaitOne() {
  platform::sync::MutexLock lock(pool_.mu_);
  if (!queued_.empty()) {
    pool_.RunNext(*this);
  } else if (running_ > 0) {
    // With 2 running, this returns once 1 is left.
    std::size_t was = running_;
    while (running_ >= was) lock.Wait(pool_.done_);
  }
}

void ScanPool::Batch::Wait() {
  platform::sync::MutexLock lock(pool_.mu_);
  while (!queued_.empty() || running_ > 0) {
    if (!queued_.empty()) {
      pool_.RunNext(*this);
    } else if (Batch* leaf = pool_.LeafWithWork()) {
      pool_.RunNext(*leaf);
    } else {
      ++pool_.waiting_;
      lock.Wait(pool_.done_);
      --pool_.waiting_;
    }
  }
  // Cleared here, so the destructor's Wait() does not meet the same exception again.
  if (std::exception_ptr failure = std::exchange(failure_, nullptr)) {
    lock.Unlock();
    std::rethrow_exception(failure);
  }
}

}  // namespace mailgauge::spool
