// Bytes the per-file tables and interned names of a process may hold
// together (`memo_max_bytes`); shared between them.
#pragma once

#include <atomic>
#include <cstdint>

namespace mailgauge::spool {

class MemoBudget {
 public:
  explicit MemoBudget(std::int64_t bytes) : left_(bytes) {}
  bool Take(std::int64_t bytes) {
    std::int64_t left = left_.load(std::memory_order_relaxed);
    while (left >= bytes) {
      if (left_.compare_exchange_weak(left, left - bytes, std::memory_order_relaxed)) return true;
    }
    return false;
  }
  void Give(std::int64_t bytes) { left_.fetch_add(bytes, std::memory_order_relaxed); }
  std::int64_t Left() const { return left_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> left_;
};

}  // namespace mailgauge::spool
