#include "platform/topk/windowed.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace platform::topk {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

std::uint64_t CountOf(const HeavyHitters::Top& top, const std::string& key) {
  for (const HeavyHitters::Entry& e : top.named) {
    if (e.key == key) return e.count;
  }
  return 0;
}

// A user at 1%, one at 0.1%, and a million clients seen once each, spread
// over the window: both users named within N / slots of their exact counts,
// no one-off client named, and the figures add up.
TEST(WindowedHeavyHittersTest, HeavyTailAgainstExactCounts) {
  constexpr std::size_t kSlots = 2048;
  WindowedHeavyHitters w({.window = minutes(60), .intervals = 12, .slots = kSlots});
  std::mt19937 random(11);
  std::uniform_int_distribution<int> permille(0, 999);
  std::uint64_t heavy = 0, light = 0, once = 0;
  const std::int64_t kOnce = 1'000'000;
  std::int64_t i = 0;
  while (once < kOnce) {
    auto now = seconds(i++ * 3599 / (kOnce + kOnce / 90));
    int p = permille(random);
    if (p < 10) {
      w.Add("heavy", now);
      ++heavy;
    } else if (p < 11) {
      w.Add("light", now);
      ++light;
    } else {
      w.Add("client" + std::to_string(once++), now);
    }
  }
  const auto end = minutes(60) - seconds(1);
  const std::uint64_t n = heavy + light + once;
  ASSERT_EQ(w.Total(end), n);
  HeavyHitters::Top top = w.Snap(end).Summarize(20);
  std::uint64_t sum = top.other;
  for (const HeavyHitters::Entry& e : top.named) sum += e.count;
  EXPECT_EQ(sum, n);
  ASSERT_EQ(top.named.size(), 2u) << "the two users, and no one-off client";
  EXPECT_EQ(top.named[0].key, "heavy");
  EXPECT_EQ(top.named[1].key, "light");
  for (auto [got, want] : {std::pair{top.named[0].count, heavy}, {top.named[1].count, light}}) {
    EXPECT_LE(got, want);
    EXPECT_GE(got + n / kSlots, want);
  }
}

// What the window holds as time passes: whole intervals leave it, and a
// clock stepping back counts into the latest interval.
TEST(WindowedHeavyHittersTest, SlidesByWholeIntervals) {
  WindowedHeavyHitters w({.window = minutes(60), .intervals = 6, .slots = 8});
  w.Add("early", minutes(0));
  w.Add("early", minutes(9));
  w.Add("late", minutes(30));
  struct {
    minutes at;
    std::uint64_t early, late, total;
  } cases[] = {
      {minutes(30), 2, 1, 3}, {minutes(59), 2, 1, 3},
      {minutes(60), 0, 1, 1},  // the first ten minutes are past
      {minutes(89), 0, 1, 1}, {minutes(90), 0, 0, 0},
  };
  for (const auto& c : cases) {
    HeavyHitters::Top top = w.Snap(c.at).Summarize(5);
    EXPECT_EQ(CountOf(top, "early"), c.early) << c.at.count();
    EXPECT_EQ(CountOf(top, "late"), c.late) << c.at.count();
    EXPECT_EQ(w.Total(c.at), c.total) << c.at.count();
    EXPECT_EQ(top.other, 0u) << c.at.count();
  }
  w.Add("late", minutes(95));
  w.Add("stepped", minutes(1));  // the clock went back: counted at minute 95
  HeavyHitters::Top top = w.Snap(minutes(100)).Summarize(5);
  EXPECT_EQ(CountOf(top, "stepped"), 1u);
  EXPECT_EQ(CountOf(top, "late"), 1u);
  EXPECT_EQ(w.Total(minutes(149)), 2u);
  EXPECT_EQ(w.Total(minutes(150)), 0u);
}

// Snapshots share one merge of the closed intervals until one closes or
// ages out: taken at random moments, interleaved with adds, each summary
// equals the window's exact counts (the slots hold every key).
TEST(WindowedHeavyHittersTest, SharedMergesFollowTheWindow) {
  constexpr std::int64_t kStep = 10;  // seconds per interval
  constexpr std::int64_t kIntervals = 6;
  WindowedHeavyHitters w(
      {.window = seconds(kStep * kIntervals), .intervals = kIntervals, .slots = 32});
  std::mt19937 random(7);
  std::vector<std::pair<std::int64_t, std::string>> added;  // interval, key
  std::int64_t now = 0;
  std::vector<WindowedHeavyHitters::Snapshot> kept;
  for (int step = 0; step < 4000; ++step) {
    now += static_cast<std::int64_t>(random() % 4);
    std::string key = "k" + std::to_string(random() % 20);
    w.Add(key, seconds(now));
    added.emplace_back(now / kStep, key);
    if (random() % 4 != 0) continue;
    auto at = seconds(now + static_cast<std::int64_t>(random() % 3) * kStep);
    std::int64_t current = at.count() / kStep;
    std::map<std::string, std::uint64_t> want;
    for (const auto& [interval, k] : added)
      if (current - interval < kIntervals) ++want[k];
    WindowedHeavyHitters::Snapshot snap = w.Snap(at);
    if (random() % 2 == 0) snap.Summarize(1);  // merged before the next snapshot shares it
    HeavyHitters::Top top = snap.Summarize(20);
    std::map<std::string, std::uint64_t> got;
    for (const HeavyHitters::Entry& e : top.named) got[e.key] = e.count;
    ASSERT_EQ(got, want) << "step " << step << " at " << at.count();
    ASSERT_EQ(top.other, 0u);
    if (step % 50 == 0) kept.push_back(std::move(snap));
  }
  // An old snapshot still reads the window it was taken of.
  for (const WindowedHeavyHitters::Snapshot& snap : kept) {
    std::uint64_t sum = 0;
    for (const HeavyHitters::Entry& e : snap.Summarize(20).named) sum += e.count;
    EXPECT_GT(sum, 0u);
  }
}

// A reader takes snapshots under the writer's lock and summarizes them
// without it while the writer goes on through new intervals: each summary
// adds up to what the window held when it was taken.
TEST(WindowedHeavyHittersTest, SnapshotsAreSummarizedApartFromTheWriter) {
  WindowedHeavyHitters w({.window = minutes(60), .intervals = 6, .slots = 16});
  std::mutex mu;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) {
      std::lock_guard lock(mu);
      w.Add("key" + std::to_string(i % 40), seconds(i));
    }
    done = true;
  });
  int summaries = 0;
  while (!done || summaries == 0) {
    WindowedHeavyHitters::Snapshot snap;
    std::uint64_t total = 0;
    {
      std::lock_guard lock(mu);
      snap = w.Snap(seconds(0));
      total = w.Total(seconds(0));
    }
    // Two readers summarize one snapshot at once: one of them merges.
    auto sum_of = [&snap] {
      HeavyHitters::Top top = snap.Summarize(5);
      std::uint64_t sum = top.other;
      for (const HeavyHitters::Entry& e : top.named) sum += e.count;
      return sum;
    };
    std::uint64_t other_sum = 0;
    std::thread other([&] { other_sum = sum_of(); });
    EXPECT_EQ(sum_of(), total);
    other.join();
    EXPECT_EQ(other_sum, total);
    ++summaries;
  }
  writer.join();
}

}  // namespace
}  // namespace platform::topk
