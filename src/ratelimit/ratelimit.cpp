/*
 * Keeps a token count that callers lower and one background thread raises. Get takes a token by
 * compare-and-swap and fails at once when none is left. The refill thread sleeps in Ticker::Wait
 * and passes the ticks it is handed to PutUpTo. The count is the only changing state the two sides
 * share, so Get needs no lock.
 */
#include "ratelimit/ratelimit.h"

namespace mailgauge::ratelimit {

bool Tokens::TryTake() {
  std::int64_t level = level_.load(std::memory_order_relaxed);
  while (level > 0) {
    // A failed exchange reloads level, so the loop tests the fresh value and the count never drops
    // below zero.
    if (level_.compare_exchange_weak(level, level - 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

bool Tokens::TryPut() {
  std::int64_t level = level_.load(std::memory_order_relaxed);
  while (level < capacity_) {
    if (level_.compare_exchange_weak(level, level + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

void Tokens::PutUpTo(std::int64_t n) {
  std::int64_t level = level_.load(std::memory_order_relaxed);
  while (level < capacity_) {
    // Comparing n with the room left avoids overflowing level + n: capacity 100, level 98 and n 5
    // give 100.
    std::int64_t to = n > capacity_ - level ? capacity_ : level + n;
    if (level_.compare_exchange_weak(level, to, std::memory_order_acq_rel)) return;
  }
}

std::int64_t Ticker::Batch(Clock::duration period) {
  if (period >= kMinWake) return 1;
  // Rounds up: a 300us period gives 4 ticks, one wake-up per 1.2ms.
  return (kMinWake + period - Clock::duration(1)) / period;
}

Ticker::Clock::time_point Ticker::NextTick(Clock::time_point start, Clock::duration period,
                                           Clock::time_point now) {
  if (now < start + period) return start + period;
  // Strictly after now: with start 0 and period 10, both 20 and 25 give 30.
  return start + period * ((now - start) / period + 1);
}

std::int64_t Ticker::Wait(std::stop_token stop) {
  std::unique_lock lock(mu_);
  // Nothing but a stop request notifies, so the predicate has nothing to test.
  wake_.wait_until(lock, stop, next_, [] { return false; });
  // A timeout and a stop both end the wait; returning 0 for the stop ends the refill loop.
  if (stop.stop_requested()) return 0;
  // Late wake-ups (a suspended host, a starved thread) deliver one batch, not
  // every batch they slept through.
  next_ = NextTick(next_, period_, Clock::now());
  return batch_;
}

RateLimiter::RateLimiter(std::chrono::nanoseconds limit, std::int64_t size)
    : tokens(size), ticker(limit) {
  tokens.Fill();
  refill_ = std::jthread([this](std::stop_token stop) { startRefreshTokens(stop); });
}

platform::Result<std::unique_ptr<RateLimiter>> RateLimiter::NewRateLimiter(
    std::chrono::nanoseconds limit, std::int64_t size) {
  if (size <= 0) return platform::Error("limit must be greater than zero");
  if (limit <= std::chrono::nanoseconds::zero()) return platform::Error("invalid limit");
  return std::unique_ptr<RateLimiter>(new RateLimiter(limit, size));  // private constructor
}

platform::Error RateLimiter::Get() {
  if (tokens.TryTake()) return {};
  return platform::Error("rate limited");
}

void RateLimiter::startRefreshTokens(std::stop_token stop) {
  while (std::int64_t ticks = ticker.Wait(stop)) tokens.PutUpTo(ticks);
}

}  // namespace mailgauge::ratelimit
