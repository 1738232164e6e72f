// The per-file table of a queue directory: one entry per file, found by a
// 64-bit key that is never 0, its slots taken from a MemoBudget.
//
//   FileTable<Entry> table(budget);       // Entry has `std::uint64_t key`
//   if (Entry* e = table.Insert(key)) ...;  // null past the budget
//   table.EraseIf([](const Entry& e) { return gone(e); });
//
// Open addressing with linear probing and backward-shift deletion, so no
// tombstones pile up under churn. Keys should be well mixed in their top 32
// bits, which pick the home slot. Not thread-safe: its owner locks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "spool/memo_budget.h"

namespace mailgauge::spool {

template <class Entry>
class FileTable {
 public:
  explicit FileTable(MemoBudget& budget) : budget_(budget) {}
  ~FileTable() { Clear(); }
  FileTable(const FileTable&) = delete;
  FileTable& operator=(const FileTable&) = delete;

  Entry* Get(std::uint64_t key) { return const_cast<Entry*>(Find(key)); }
  const Entry* Find(std::uint64_t key) const {
    if (slots_.empty()) return nullptr;
    for (std::size_t i = Home(key);; i = Next(i)) {
      if (slots_[i].key == key) return &slots_[i];
      if (slots_[i].key == 0) return nullptr;
    }
  }
  // The entry of `key`, made empty if new; null past the budget.
  Entry* Insert(std::uint64_t key) {
    if (Entry* e = Get(key)) return e;
    if (static_cast<double>(live_ + 1) > kMaxLoad * static_cast<double>(slots_.size()) &&
        !Resize(std::max(kMinSlots,
                         static_cast<std::size_t>(static_cast<double>(live_ + 1) * kGrowth)))) {
      return nullptr;
    }
    std::size_t i = Home(key);
    while (slots_[i].key != 0) i = Next(i);
    slots_[i] = Entry{};
    slots_[i].key = key;
    ++live_;
    return &slots_[i];
  }
  bool Erase(std::uint64_t key, Entry* out = nullptr) {
    if (slots_.empty()) return false;
    for (std::size_t i = Home(key);; i = Next(i)) {
      if (slots_[i].key == 0) return false;
      if (slots_[i].key != key) continue;
      if (out) *out = slots_[i];
      EraseAt(i);
      return true;
    }
  }
  // Removes the entries `gone` says so of; shrinks when few are left.
  template <class Pred>
  void EraseIf(Pred gone) {
    for (std::size_t i = 0; i < slots_.size();) {
      // A shift may bring another entry into i: look at it again.
      if (slots_[i].key != 0 && gone(slots_[i])) {
        EraseAt(i);
      } else {
        ++i;
      }
    }
    // Without room for both at once, it stays as large: its entries are
    // all the owner knows.
    if (live_ < slots_.size() / 4 && slots_.size() > kMinSlots) {
      (void)Resize(
          std::max(kMinSlots, static_cast<std::size_t>(static_cast<double>(live_) * kGrowth)));
    }
  }
  template <class Visit>
  void ForEach(Visit visit) const {
    for (const Entry& e : slots_) {
      if (e.key != 0) visit(e);
    }
  }
  template <class Visit>
  void ForEachMutable(Visit visit) {
    for (Entry& e : slots_) {
      if (e.key != 0) visit(e);
    }
  }
  void Clear() {
    budget_.Give(Bytes());
    std::vector<Entry>().swap(slots_);  // assigning {} would keep the memory
    live_ = 0;
  }
  std::size_t Size() const { return live_; }
  // Taken from the budget.
  std::int64_t Bytes() const { return static_cast<std::int64_t>(slots_.size() * sizeof(Entry)); }

 private:
  static constexpr double kMaxLoad = 0.8;
  // Between 67% and 80% of the slots taken.
  static constexpr double kGrowth = 1.5;
  static constexpr std::size_t kMinSlots = 64;

  std::size_t Home(std::uint64_t key) const {
    return static_cast<std::size_t>(((key >> 32) * slots_.size()) >> 32);
  }
  std::size_t Next(std::size_t i) const { return i + 1 == slots_.size() ? 0 : i + 1; }
  void EraseAt(std::size_t hole) {
    for (std::size_t i = Next(hole); slots_[i].key != 0; i = Next(i)) {
      // An entry whose home lies after the hole, up to where it stands, stays.
      std::size_t home = Home(slots_[i].key);
      bool stays = hole < i ? (hole < home && home <= i) : (hole < home || home <= i);
      if (stays) continue;
      slots_[hole] = slots_[i];
      hole = i;
    }
    slots_[hole] = Entry{};
    --live_;
  }
  bool Resize(std::size_t capacity) {
    auto bytes = static_cast<std::int64_t>(capacity * sizeof(Entry));
    if (!budget_.Take(bytes)) return false;
    std::vector<Entry> old = std::move(slots_);
    slots_.assign(capacity, Entry{});
    for (const Entry& e : old) {
      if (e.key == 0) continue;
      std::size_t i = Home(e.key);
      while (slots_[i].key != 0) i = Next(i);
      slots_[i] = e;
    }
    budget_.Give(static_cast<std::int64_t>(old.size() * sizeof(Entry)));
    return true;
  }

  MemoBudget& budget_;
  std::vector<Entry> slots_;
  std::size_t live_ = 0;
};

}  // namespace mailgauge::spool
