#include "ratelimit/ratelimit.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace mailgauge::ratelimit {
namespace {

using namespace std::chrono_literals;

struct BadArgs {
  std::chrono::nanoseconds limit;
  std::int64_t size;
  const char* error;
};

class NewRateLimiterErrors : public testing::TestWithParam<BadArgs> {};

TEST_P(NewRateLimiterErrors, RefusesAndMakesNothing) {
  auto limiter = RateLimiter::NewRateLimiter(GetParam().limit, GetParam().size);
  ASSERT_FALSE(limiter.ok());
  EXPECT_EQ(limiter.error().message(), GetParam().error);
}

// The size is tested before the interval.
INSTANTIATE_TEST_SUITE_P(Table, NewRateLimiterErrors,
                         testing::Values(BadArgs{1s, 0, "limit must be greater than zero"},
                                         BadArgs{1s, -5, "limit must be greater than zero"},
                                         BadArgs{0s, 0, "limit must be greater than zero"},
                                         BadArgs{-1s, -1, "limit must be greater than zero"},
                                         BadArgs{0s, 100, "invalid limit"},
                                         BadArgs{-1s, 100, "invalid limit"},
                                         BadArgs{-1ns, 1, "invalid limit"}));

TEST(RateLimiter, StartsFullThenRefuses) {
  auto limiter = RateLimiter::NewRateLimiter(1h, 3);
  ASSERT_TRUE(limiter.ok()) << limiter.error().message();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(limiter.value()->Get()) << "take " << i;
  platform::Error err = limiter.value()->Get();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "rate limited");
  EXPECT_TRUE(limiter.value()->Get()) << "still empty: no tick within the hour";
}

// A bucket far larger than memory could hold as items must start at once.
TEST(RateLimiter, HugeBucketStartsFull) {
  auto limiter = RateLimiter::NewRateLimiter(1h, std::int64_t{1} << 50);
  ASSERT_TRUE(limiter.ok());
  EXPECT_FALSE(limiter.value()->Get());
}

// A drained bucket gets tokens again from the refill thread, and however
// long it stays untouched, never more than its size: a 1ns interval brings a
// million tokens a millisecond, of which two may be kept.
TEST(RateLimiter, RefillsAfterDrainingUpToItsSize) {
  for (std::chrono::nanoseconds interval : {std::chrono::nanoseconds(1ms), 1ns}) {
    SCOPED_TRACE(interval.count());
    auto limiter = RateLimiter::NewRateLimiter(interval, 2);
    ASSERT_TRUE(limiter.ok());
    RateLimiter& l = *limiter.value();
    while (!l.Get()) {
    }
    // Generous: a refill is due within a millisecond.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    bool refilled = false;
    while (!refilled && std::chrono::steady_clock::now() < deadline) {
      refilled = !l.Get();
      if (!refilled) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(refilled) << "no token came back after draining";

    std::this_thread::sleep_for(20ms);  // about twenty refills
    int in_a_row = 0;
    while (in_a_row < 1000 && !l.Get()) ++in_a_row;
    // Two, or a few more when a refill falls between the takes; a bucket that
    // kept what it was given would pass all of them.
    EXPECT_LT(in_a_row, 1000);
  }
}

// Each token goes to exactly one taker, never more passes than tokens.
TEST(RateLimiter, RacingTakersShareTheTokensExactly) {
  constexpr int kTokens = 64;
  constexpr int kThreads = 8;
  constexpr int kTriesEach = 50;
  auto limiter = RateLimiter::NewRateLimiter(1h, kTokens);
  ASSERT_TRUE(limiter.ok());
  std::atomic<int> passed{0};
  std::atomic<int> refused{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kTriesEach; ++i) (limiter.value()->Get() ? refused : passed)++;
      });
    }
  }
  EXPECT_EQ(passed.load(), kTokens);
  EXPECT_EQ(refused.load(), kThreads * kTriesEach - kTokens);
}

// The refill thread keeps putting while takers race; the bucket never goes
// above its size nor below zero.
TEST(Tokens, StaysWithinBoundsUnderRacingPutsAndTakes) {
  Tokens tokens(4);
  std::atomic<bool> done{false};
  std::jthread putter([&] {
    while (!done) (void)tokens.TryPut();
  });
  std::vector<std::jthread> takers;
  for (int t = 0; t < 4; ++t) {
    takers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        (void)tokens.TryTake();
        std::int64_t level = tokens.Len();
        EXPECT_GE(level, 0);
        EXPECT_LE(level, 4);
      }
    });
  }
  takers.clear();
  done = true;
}

TEST(Tokens, FullQueueDropsPutsAndEmptyRefusesTakes) {
  Tokens tokens(2);
  EXPECT_FALSE(tokens.TryTake());
  tokens.Fill();
  EXPECT_EQ(tokens.Len(), 2);
  EXPECT_FALSE(tokens.TryPut());
  EXPECT_EQ(tokens.Len(), 2);
  EXPECT_TRUE(tokens.TryTake());
  EXPECT_TRUE(tokens.TryPut());
  EXPECT_FALSE(tokens.TryPut());
  EXPECT_TRUE(tokens.TryTake());
  EXPECT_TRUE(tokens.TryTake());
  EXPECT_FALSE(tokens.TryTake());
  EXPECT_EQ(tokens.Len(), 0);
}

TEST(Tokens, PutUpToFillsOnlyTheRoomThereIs) {
  Tokens tokens(std::numeric_limits<std::int64_t>::max());
  tokens.PutUpTo(5);
  EXPECT_EQ(tokens.Len(), 5);
  tokens.PutUpTo(std::numeric_limits<std::int64_t>::max());  // no overflow
  EXPECT_EQ(tokens.Len(), std::numeric_limits<std::int64_t>::max());

  Tokens small(3);
  small.PutUpTo(2);
  EXPECT_EQ(small.Len(), 2);
  small.PutUpTo(1'000'000);
  EXPECT_EQ(small.Len(), 3);
  EXPECT_TRUE(small.TryTake());
  small.PutUpTo(0);
  EXPECT_EQ(small.Len(), 2);
}

// Periods under a millisecond wake once per millisecond or a little more, with
// exactly the ticks of that stretch: the rate is kept.
TEST(Ticker, ShortPeriodsComeInBatches) {
  struct Case {
    std::chrono::nanoseconds period;
    std::int64_t batch;
  };
  for (Case c : {Case{1ns, 1'000'000}, Case{3ns, 333'334}, Case{300us, 4}, Case{999us, 2},
                 Case{1ms, 1}, Case{1ms + 1ns, 1}, Case{1h, 1}}) {
    std::int64_t batch = Ticker::Batch(c.period);
    EXPECT_EQ(batch, c.batch) << c.period.count() << "ns";
    EXPECT_GE(c.period * batch, Ticker::kMinWake) << c.period.count() << "ns";
  }
}

struct TickCase {
  int now_ms;   // since start
  int next_ms;  // expected next tick since start
};

class NextTick : public testing::TestWithParam<TickCase> {};

// Period 10 ms: the first tick one period after the start, and after a late
// wake-up the next tick on the grid, skipping the missed ones.
TEST_P(NextTick, StaysOnTheGrid) {
  const Ticker::Clock::time_point start{};
  auto next = Ticker::NextTick(start, 10ms, start + std::chrono::milliseconds(GetParam().now_ms));
  EXPECT_EQ(next - start, std::chrono::milliseconds(GetParam().next_ms));
}

INSTANTIATE_TEST_SUITE_P(Table, NextTick,
                         testing::Values(TickCase{0, 10}, TickCase{9, 10}, TickCase{10, 20},
                                         TickCase{11, 20}, TickCase{19, 20}, TickCase{20, 30},
                                         TickCase{1234, 1240}));

TEST(Ticker, StopEndsAWaitForAFarTick) {
  Ticker ticker(1h);
  std::stop_source stop;
  std::jthread waiter([&] { EXPECT_FALSE(ticker.Wait(stop.get_token())); });
  stop.request_stop();
}

TEST(Ticker, TicksWithAShortPeriod) {
  Ticker ticker(1ms);
  std::stop_source stop;
  EXPECT_EQ(ticker.Wait(stop.get_token()), 1);
  EXPECT_EQ(ticker.Wait(stop.get_token()), 1);
  Ticker batched(250us);
  EXPECT_EQ(batched.Wait(stop.get_token()), 4);
}

}  // namespace
}  // namespace mailgauge::ratelimit
