// A token bucket: a burst of up to `size` takes at once, then one take per
// refill interval. Taking never waits; a take on an empty bucket fails.
//
//   auto limiter = RateLimiter::NewRateLimiter(std::chrono::seconds(1), 100);
//   if (!limiter.ok()) return limiter.error();
//   if (platform::Error err = limiter.value()->Get()) { /* answer 429 */ }
//
// The refill thread runs until the limiter is destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "platform/error/error.h"

namespace mailgauge::ratelimit {

// A bounded queue of tokens that carry no data, so its level is all there is
// to it. Thread-safe; neither operation ever waits.
class Tokens {
 public:
  explicit Tokens(std::int64_t capacity) : capacity_(capacity) {}

  // Puts tokens until the queue is full.
  void Fill() { level_.store(capacity_, std::memory_order_release); }
  // Takes one token; false when there is none.
  bool TryTake();
  // Puts one token; false (and nothing changes) when the queue is full.
  bool TryPut();
  // Puts up to `n` tokens, as many as there is room for.
  void PutUpTo(std::int64_t n);
  std::int64_t Len() const { return level_.load(std::memory_order_relaxed); }

 private:
  const std::int64_t capacity_;
  std::atomic<std::int64_t> level_{0};
};

// Ticks once per period, the first one period after construction. Ticks its
// reader misses are dropped rather than delivered late in a burst. A period
// shorter than kMinWake is served in batches: the reader wakes once per
// Batch(period) ticks and is handed them all, so the rate stays and a period
// of 1ns does not spin a core. Wait is called from one thread; Stop's
// counterpart is the stop token given to Wait.
class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  // More wake-ups than a thousand a second would buy nothing but load.
  static constexpr Clock::duration kMinWake = std::chrono::milliseconds(1);

  explicit Ticker(Clock::duration period)
      : batch_(Batch(period)), period_(period * batch_), next_(Clock::now() + period_) {}

  // Blocks until the next tick and returns the ticks due (Batch(period)), or
  // returns 0 once `stop` is requested.
  std::int64_t Wait(std::stop_token stop);

  // The ticks handed over per wake-up: enough for kMinWake, at least 1.
  static std::int64_t Batch(Clock::duration period);

  // The first tick after `now` on the grid start + k * period, k >= 1.
  static Clock::time_point NextTick(Clock::time_point start, Clock::duration period,
                                    Clock::time_point now);

 private:
  const std::int64_t batch_;
  const Clock::duration period_;  // between wake-ups: the period times batch_
  Clock::time_point next_;
  std::mutex mu_;  // only for the wait below: nothing else is guarded
  std::condition_variable_any wake_;
};

// Thread-safe: Get may be called from any number of threads at once.
class RateLimiter {
 public:
  // A full bucket of `size` tokens, refilled by one token per `limit`.
  // Errors: "limit must be greater than zero" for a size of 0 or less (tested
  // first), "invalid limit" for an interval of 0 or less.
  static platform::Result<std::unique_ptr<RateLimiter>> NewRateLimiter(
      std::chrono::nanoseconds limit, std::int64_t size);

  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes one token without waiting; the error "rate limited" when none is left.
  platform::Error Get();

 private:
  RateLimiter(std::chrono::nanoseconds limit, std::int64_t size);

  // The refill loop: one token per tick, dropped when the bucket is full.
  void startRefreshTokens(std::stop_token stop);

  Tokens tokens;
  Ticker ticker;  // its period is the refill interval
  // Last, so that it starts after and stops before the fields it uses: the
  // destructor stops and joins it.
  std::jthread refill_;
};

}  // namespace mailgauge::ratelimit
