// What the heads of a queue's files gave, kept between scans so that a file
// that has not changed is never opened again.
//
//   MemoBudget budget(64 << 20);
//   HeadMemo memo(budget);
//   memo.BeginScan();
//   if (auto h = memo.Find(info)) { ... h->arrival, h->outcome ... }
//   else { read the head; memo.Remember(info, {arrival, memo.Intern(keys)}); }
//   memo.EndScan(/*complete=*/true);  // forgets files the scan did not see
//
// A file is known by its device and inode, and is taken to be unchanged while
// its size, mtime and ctime (nanoseconds, kept as a 40-bit hash) are the same:
// Postfix rewrites a recipient in place, which moves ctime. A file whose ctime
// is within kSettle of the scan is not remembered, as a second write within
// the filesystem's clock tick would leave its stamps alone. Settling goes by
// ctime alone: the queue manager sets a deferred file's mtime to its next
// try, in the future, while every write, utime and rename still moves ctime
// to now.
//
// What a head gave beyond its arrival (its pending domains, or the statuses of
// a delay log) is an interned list of interned strings: an outcome, shared by
// every file that gave the same, so memory grows with the files and not with
// the text of their domains. Each remembered file costs 24 bytes, 28 to 30
// with the free slots. The entries and the interned text take from a
// MemoBudget; past it, files are read as if there were no memo.
//
// Thread-safe: the entries are sharded, each shard under its own lock; the
// interned text has one lock, taken only when a file is read.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "metrics/dir_reader.h"
#include "platform/sync/mutex.h"

namespace mailgauge::metrics {

// Bytes the memos of a process may hold together; shared between them.
class MemoBudget {
 public:
  explicit MemoBudget(std::int64_t bytes) : left_(bytes) {}
  bool Take(std::int64_t bytes);
  void Give(std::int64_t bytes) { left_.fetch_add(bytes, std::memory_order_relaxed); }
  std::int64_t Left() const { return left_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> left_;
};

class HeadMemo {
 public:
  // A file changed this recently is read again at the next scan.
  static constexpr std::chrono::seconds kSettle{1};
  static constexpr std::uint32_t kNoOutcome = 0xFFFFFF;
  static constexpr std::uint64_t kOutcomeMask = 0xFFFFFF;
  static constexpr std::int64_t kNoArrival = std::numeric_limits<std::int64_t>::min();

  struct Head {
    std::int64_t arrival = kNoArrival;  // microseconds since the epoch
    std::uint32_t outcome = kNoOutcome;
  };

  // `settle`: kSettle but in tests, whose files are written just before.
  explicit HeadMemo(MemoBudget& budget, std::chrono::nanoseconds settle = kSettle);
  ~HeadMemo();
  HeadMemo(const HeadMemo&) = delete;
  HeadMemo& operator=(const HeadMemo&) = delete;

  // Starts a scan: files it finds or remembers count as seen.
  void BeginScan();
  // Whether Find() may find anything in this scan: while the memo was empty
  // at its start, a walk reads each file as it would without one.
  bool MayKnow() const { return may_know_.load(std::memory_order_relaxed); }
  // What `info`'s file gave when it last had the same stamps, if remembered.
  std::optional<Head> Find(const FileInfo& info);
  // Remembers `head` for the file as `info` saw it before it was read; refused
  // past the budget or while its ctime is still settling.
  void Remember(const FileInfo& info, Head head);
  // The outcome of `keys` (in the order given); kNoOutcome past the budget.
  std::uint32_t Intern(std::span<const std::string_view> keys);
  // Calls `key` for each key of `outcome`, in order.
  void ForEachKey(std::uint32_t outcome, const std::function<void(std::string_view)>& key) const;
  // Ends the scan; a complete one forgets the files it did not see.
  void EndScan(bool complete);
  // Forgets everything and gives its memory back; not during a scan.
  void Clear();

  std::size_t Entries() const;
  // Bytes taken from the budget.
  std::int64_t Bytes() const;

 private:
  // 24 bytes, so that with the free slots a file costs about 30.
  struct Slot {
    std::uint64_t ino = 0;  // 0: empty or, marked kTombstone, forgotten
    // The top 40 bits of a hash of size, mtime and ctime; the outcome below.
    std::uint64_t change = 0;
    // The arrival (microseconds, 56 bits) above the scan's mark (8 bits).
    std::uint64_t arrival = 0;

    std::uint32_t outcome() const { return static_cast<std::uint32_t>(change & kOutcomeMask); }
    std::uint32_t mark() const { return static_cast<std::uint32_t>(arrival & 0xFF); }
    void set_mark(std::uint32_t m) { arrival = (arrival & ~std::uint64_t{0xFF}) | m; }
  };
  struct Shard {
    mutable platform::sync::Mutex mu;
    std::vector<Slot> slots GUARDED_BY(mu);  // open addressing, linear probing
    std::size_t live GUARDED_BY(mu) = 0;
    std::size_t tombstones GUARDED_BY(mu) = 0;
  };
  static constexpr std::size_t kShards = 16;

  Slot* Probe(Shard& shard, std::uint64_t hash, std::uint64_t ino, bool for_insert)
      REQUIRES(shard.mu);
  bool Resize(Shard& shard, std::size_t capacity) REQUIRES(shard.mu);
  std::uint32_t Mark() const { return mark_.load(std::memory_order_relaxed); }

  MemoBudget& budget_;
  const std::chrono::nanoseconds settle_;
  std::array<Shard, kShards> shards_;
  std::atomic<std::uint32_t> mark_{1};           // 1..127, the current scan's
  std::atomic<std::int64_t> settled_before_{0};  // ns; ctimes from then on are too fresh
  std::atomic<std::uint64_t> dev_{0};
  std::atomic<bool> have_dev_{false};
  std::atomic<std::int64_t> slot_bytes_{0};
  std::atomic<bool> may_know_{false};

  // Interned text.
  mutable platform::sync::Mutex intern_mu_;
  // A deque keeps the views into them valid.
  std::deque<std::string> strings_ GUARDED_BY(intern_mu_);
  std::unordered_map<std::string_view, std::uint32_t> string_ids_ GUARDED_BY(intern_mu_);
  // The string ids of every outcome, in a row.
  std::vector<std::uint32_t> outcome_keys_ GUARDED_BY(intern_mu_);
  // Where each outcome starts in it, and the end.
  std::vector<std::uint32_t> outcome_at_ GUARDED_BY(intern_mu_);
  // By its ids' bytes.
  std::unordered_map<std::string, std::uint32_t> outcome_ids_ GUARDED_BY(intern_mu_);
  std::int64_t intern_bytes_ GUARDED_BY(intern_mu_) = 0;
  // Cleared with everything at the end of the scan.
  bool intern_full_ GUARDED_BY(intern_mu_) = false;
};

}  // namespace mailgauge::metrics
