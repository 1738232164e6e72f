// Interned outcomes: what a file's head gave beyond its arrival (its pending
// domains, or a delay log's statuses) as one 24-bit id, an interned list of
// interned strings shared by every file that gave the same, so memory grows
// with the files and not with the text of their domains.
//
//   Names names(budget);
//   std::uint32_t id = names.Intern(sorted_keys);  // kNoOutcome when full
//   names.ForEachKey(id, [](std::string_view key) { ... });
//
// Outcomes of files long gone pile up: once the text passes kMaxBytes it is
// Full(), and its owners start afresh. Past the budget an outcome is refused
// too, but the names are not full: room may come back.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/sync/mutex.h"
#include "spool/memo_budget.h"

namespace mailgauge::spool {

inline constexpr std::uint32_t kNoOutcome = 0xFFFFFF;

class Names {
 public:
  static constexpr std::int64_t kMaxBytes = 16 << 20;

  explicit Names(MemoBudget& budget) : budget_(budget) {}
  ~Names() { Clear(); }
  Names(const Names&) = delete;
  Names& operator=(const Names&) = delete;

  // The outcome of `keys` (in the order given); kNoOutcome once full or past
  // the budget.
  std::uint32_t Intern(std::span<const std::string_view> keys);
  // Calls `key` for each key of `outcome`, in order.
  void ForEachKey(std::uint32_t outcome, const std::function<void(std::string_view)>& key) const;
  // Whether an Intern() passed kMaxBytes since the last Clear().
  bool Full() const;
  // Bytes taken from the budget.
  std::int64_t Bytes() const;
  // Forgets every outcome and gives its memory back.
  void Clear();

 private:
  bool Take(std::int64_t bytes) REQUIRES(mu_);

  MemoBudget& budget_;
  mutable platform::sync::Mutex mu_;
  // A deque keeps the views into them valid.
  std::deque<std::string> strings_ GUARDED_BY(mu_);
  std::unordered_map<std::string_view, std::uint32_t> string_ids_ GUARDED_BY(mu_);
  // The string ids of every outcome, in a row.
  std::vector<std::uint32_t> outcome_keys_ GUARDED_BY(mu_);
  // Where each outcome starts in it, and the end.
  std::vector<std::uint32_t> outcome_at_ GUARDED_BY(mu_);
  // By its ids' bytes.
  std::unordered_map<std::string, std::uint32_t> outcome_ids_ GUARDED_BY(mu_);
  std::int64_t bytes_ GUARDED_BY(mu_) = 0;
  bool full_ GUARDED_BY(mu_) = false;
};

}  // namespace mailgauge::spool
