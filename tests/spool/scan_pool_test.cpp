#include "spool/scan_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace mailgauge::spool {
namespace {

// Tasks wait for the first wave to be running at once: a serial run would
// never get there and fails on the (generous) deadline instead.
class Wave {
 public:
  explicit Wave(std::size_t size) : size_(size) {}
  // Whether `size` tasks were running together before the deadline.
  bool Join() {
    std::unique_lock lock(mu_);
    ++started_;
    cv_.notify_all();
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return started_ >= size_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t size_;
  std::size_t started_ = 0;
};

// Runs `count` tasks in one batch; says how many ran together at most, and
// whether each ran once.
struct Outcome {
  bool each_once = true;
  bool together = true;
  int most = 0;
};
Outcome RunWave(ScanPool& pool, std::size_t count, std::size_t threads) {
  Wave wave(threads);
  std::mutex mu;
  std::vector<int> runs(count);
  int in_flight = 0;
  Outcome out;
  ScanPool::Batch batch(pool);
  for (std::size_t i = 0; i < count; ++i) {
    batch.Add([&, i] {
      {
        std::lock_guard lock(mu);
        out.most = std::max(out.most, ++in_flight);
        ++runs[i];
      }
      bool joined = wave.Join();
      std::lock_guard lock(mu);
      out.together = out.together && joined;
      --in_flight;
    });
  }
  batch.Wait();
  out.each_once = runs == std::vector<int>(count, 1);
  return out;
}

TEST(ScanPoolTest, RunsEachTaskOnceOnTheCallerAndAtMostItsHelpers) {
  ScanPool pool(kMaxScanThreads - 1);
  for (std::size_t count : {0u, 1u, 4u, 5u, 13u}) {
    SCOPED_TRACE(count);
    std::size_t threads = std::min(count, kMaxScanThreads);
    Outcome out = RunWave(pool, count, threads);
    EXPECT_TRUE(out.each_once);
    EXPECT_TRUE(out.together);
    EXPECT_EQ(out.most, static_cast<int>(threads));
  }
}

// No thread while nothing is handed out; helpers that idled end, and come
// back for the next batch. A pool without helpers is its callers alone.
TEST(ScanPoolTest, HelpersStartWithWorkAndEndAfterIdling) {
  ScanPool pool(2, std::chrono::milliseconds(20));
  EXPECT_EQ(pool.Alive(), 0u);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Outcome out = RunWave(pool, 6, 3);
    EXPECT_TRUE(out.together);
    EXPECT_EQ(out.most, 3);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pool.Alive() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(pool.Alive(), 0u);
  }

  ScanPool alone(0);
  std::thread::id caller = std::this_thread::get_id();
  bool on_caller = true;
  int ran = 0;
  ScanPool::Batch batch(alone);
  for (int i = 0; i < 3; ++i) {
    batch.Add([&] {
      on_caller = on_caller && std::this_thread::get_id() == caller;
      ++ran;
    });
  }
  batch.Wait();
  EXPECT_EQ(ran, 3);
  EXPECT_TRUE(on_caller);
}

// A caller whose batch has only tasks running elsewhere takes a leaf
// batch's tasks meanwhile: here the only helper is busy with its task, which
// ends only once the leaf task has run.
TEST(ScanPoolTest, AWaitingCallerRunsTheTasksOfALeafBatch) {
  ScanPool pool(1);
  std::mutex mu;
  std::condition_variable cv;
  bool outer_started = false, leaf_ran = false;
  std::thread::id leaf_ran_on;
  auto await = [&](const bool& flag) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return flag; });
  };
  auto raise = [&](bool& flag) {
    std::lock_guard lock(mu);
    flag = true;
    cv.notify_all();
  };

  std::thread::id waiter;
  std::thread outer_owner([&] {
    waiter = std::this_thread::get_id();
    ScanPool::Batch outer(pool);
    outer.Add([&] {
      raise(outer_started);
      await(leaf_ran);
    });
    await(outer_started);  // on the helper, not here
    outer.Wait();
  });
  ASSERT_TRUE(await(outer_started));
  ScanPool::Batch leaf(pool, /*leaf=*/true);
  leaf.Add([&] {
    {
      std::lock_guard lock(mu);
      leaf_ran_on = std::this_thread::get_id();
    }
    raise(leaf_ran);
  });
  bool ran = await(leaf_ran);
  leaf.Wait();
  outer_owner.join();
  EXPECT_TRUE(ran);
  EXPECT_EQ(leaf_ran_on, waiter);
}

// The exception of a task on a helper reaches the caller, once the others
// have finished.
TEST(ScanPoolTest, CarriesAHelpersExceptionToTheCaller) {
  ScanPool pool(kMaxScanThreads - 1);
  Wave wave(kMaxScanThreads);
  std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> finished{0};
  ScanPool::Batch batch(pool);
  for (std::size_t i = 0; i < kMaxScanThreads; ++i) {
    batch.Add([&] {
      bool joined = wave.Join();
      ++finished;
      if (joined && std::this_thread::get_id() != caller) throw std::runtime_error("task failed");
    });
  }
  EXPECT_THROW(batch.Wait(), std::runtime_error);
  EXPECT_EQ(finished.load(), static_cast<int>(kMaxScanThreads));
}

}  // namespace
}  // namespace mailgauge::spool
