// The keys seen most often in a stream, in fixed memory (Space-Saving, after
// Metwally, Agrawal and El Abbadi, 2005), with the least of a value per key.
//
//   HeavyHitters h(4096);
//   h.Add("example.com", arrival_seconds);
//   HeavyHitters::Top top = h.Summarize(10);  // ten named, the rest in `other`
//
// Guarantee: while at most `slots` distinct keys have been added, every count
// and least value is exact. Past that, a key found in a slot is reported with
// the occurrences it is certain of, so at most N / slots below its true count
// (N: all additions), never above; every key added more than N / slots times
// holds a slot. The named counts and `other` always add up to N.
//
// Memory: `slots` keys, fixed at construction. Thread-compatible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform::topk {

class HeavyHitters {
 public:
  static constexpr std::int64_t kNoValue = std::numeric_limits<std::int64_t>::max();

  explicit HeavyHitters(std::size_t slots);
  // The index refers into the slots, which a move keeps and a copy would not.
  HeavyHitters(const HeavyHitters&) = delete;
  HeavyHitters& operator=(const HeavyHitters&) = delete;
  HeavyHitters(HeavyHitters&&) = default;
  HeavyHitters& operator=(HeavyHitters&&) = default;

  // `count` occurrences of `key`, with `value` (kNoValue: none) the least of
  // theirs.
  void Add(std::string_view key, std::int64_t value = kNoValue, std::uint64_t count = 1);
  // The occurrences summarized by `other`, with the same guarantee over both
  // streams: its certain counts by key, the rest as evicted.
  void Merge(const HeavyHitters& other);

  struct Entry {
    std::string key;
    std::uint64_t count = 0;
    std::int64_t least = kNoValue;  // over the occurrences counted
  };
  struct Top {
    std::vector<Entry> named;  // most counted first, then by key
    std::uint64_t other = 0;   // every addition not in `named`
    // The least value among them; kNoValue when there is none (or it was
    // not kept). Values of occurrences that the summary dropped land here.
    std::int64_t other_least = kNoValue;
  };
  // The `k` keys with the highest certain counts, ties in key order.
  Top Summarize(std::size_t k) const;
  // Every key held with its certain count, in no order: Summarize's named
  // without its sort.
  std::vector<Entry> Entries() const;

  std::uint64_t total() const { return total_; }
  // Whether every count so far is exact.
  bool exact() const { return !evicted_; }

 private:
  struct Slot {
    std::string key;
    std::uint64_t count = 0;  // occurrences since it took the slot, plus `error`
    std::uint64_t error = 0;  // the count of the key it replaced
    std::int64_t least = kNoValue;
  };
  void SiftUp(std::size_t pos);
  void SiftDown(std::size_t pos);
  void Swap(std::size_t a, std::size_t b);

  std::size_t capacity_;
  std::vector<Slot> slots_;
  // Slot indices as a binary min-heap on count; heap_pos_[slot] is its place.
  std::vector<std::uint32_t> heap_;
  std::vector<std::uint32_t> heap_pos_;
  std::unordered_map<std::string_view, std::uint32_t> index_;  // views into slots_[i].key
  std::uint64_t total_ = 0;
  bool evicted_ = false;
  std::int64_t dropped_least_ = kNoValue;
};

}  // namespace platform::topk
