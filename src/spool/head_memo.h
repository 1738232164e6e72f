// What the heads of a queue's files gave, kept between scans so that a file
// that has not changed is never opened again.
//
//   MemoBudget budget(64 << 20);
//   HeadMemo memo(budget);
//   memo.BeginScan();
//   if (auto h = memo.Find(info)) { ... h->arrival, h->outcome ... }
//   else { read the head; memo.Remember(info, {arrival, memo.names().Intern(keys)}); }
//   memo.EndScan(/*complete=*/true);  // forgets files the scan did not see
//
// A file is known by its device and inode, and is taken to be unchanged by
// the rule of FileStamp, the watch's too. A file whose ctime is within
// kSettle of the scan is not remembered.
//
// What a head gave beyond its arrival is an outcome interned in the memo's
// Names. Each remembered file costs 24 bytes, 30 to 36 with the free slots.
// The entries and the interned text take from a MemoBudget; past it, files
// are read as if there were no memo.
//
// Thread-safe: the entries are sharded, each shard under its own lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include "platform/sync/mutex.h"
#include "spool/dir_reader.h"
#include "spool/file_stamp.h"
#include "spool/file_table.h"
#include "spool/memo_budget.h"
#include "spool/names.h"

namespace mailgauge::spool {

class HeadMemo {
 public:
  // A file changed this recently is read again at the next scan.
  static constexpr std::chrono::seconds kSettle{1};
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
  // What the outcomes are made of.
  Names& names() { return names_; }
  const Names& names() const { return names_; }
  // Ends the scan; a complete one forgets the files it did not see.
  void EndScan(bool complete);
  // Forgets everything and gives its memory back; not during a scan.
  void Clear();

  std::size_t Entries() const;
  // Bytes taken from the budget.
  std::int64_t Bytes() const;

 private:
  // 24 bytes: the memo holds every file of a queue that is not watched.
  struct Slot {
    std::uint64_t key = 0;  // of the inode, mixed; 0: free
    // The FileStamp in the top 32 bits; the outcome in the low 24.
    std::uint64_t change = 0;
    // The arrival (microseconds, 56 bits) above the scan's mark (8 bits).
    std::uint64_t arrival = 0;

    std::uint32_t outcome() const { return static_cast<std::uint32_t>(change & kNoOutcome); }
    FileStamp stamp() const {
      return FileStamp::FromBits(static_cast<std::uint32_t>(change >> 32));
    }
    std::uint32_t mark() const { return static_cast<std::uint32_t>(arrival & 0xFF); }
    void set_mark(std::uint32_t m) { arrival = (arrival & ~std::uint64_t{0xFF}) | m; }
  };
  struct Shard {
    explicit Shard(MemoBudget& budget) : slots(budget) {}
    mutable platform::sync::Mutex mu;
    FileTable<Slot> slots GUARDED_BY(mu);
  };
  static constexpr std::size_t kShards = 16;

  Shard& ShardOf(std::uint64_t key) { return *shards_[key & (kShards - 1)]; }
  // Settled when its ctime is older than the scan's settle time.
  FileStamp StampOf(const FileInfo& info) const;
  std::uint32_t Mark() const { return mark_.load(std::memory_order_relaxed); }

  const std::chrono::nanoseconds settle_;
  std::array<std::unique_ptr<Shard>, kShards> shards_;
  std::atomic<std::uint32_t> mark_{1};           // 1..255, the current scan's
  std::atomic<std::int64_t> settled_before_{0};  // ns; ctimes from then on are too fresh
  platform::sync::Mutex dev_mu_;
  std::atomic<std::uint64_t> dev_{0};
  std::atomic<bool> have_dev_{false};
  std::atomic<bool> may_know_{false};
  Names names_;
};

}  // namespace mailgauge::spool
