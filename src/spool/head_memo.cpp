/*
 * Remembers what a file's head gave, so that a later scan need not read a file whose status has
 * not changed. BeginScan comes first and picks a new mark and settle limit; Find and Remember put
 * that mark on the slots they use, and EndScan drops the slots without it, those of files gone or
 * changed. Slots are spread over shards with a lock each and keyed by inode alone, so the memo
 * serves one device at a time.
 */
#include "spool/head_memo.h"

#include "spool/mix.h"

namespace mailgauge::spool {
namespace {

// Arrivals a slot holds: 56 bits, the least standing for none.
constexpr std::int64_t kArrivalLimit = std::int64_t{1} << 55;

std::int64_t Ns(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The arrival takes the upper 56 bits and leaves the low 8 for the mark: 5 becomes 0x500, and
// 0x503 with mark 3. ArrivalOf shifts back with the sign kept, so times before the epoch survive.
std::uint64_t ArrivalBits(std::int64_t arrival) {
  std::int64_t a = arrival == HeadMemo::kNoArrival ? -kArrivalLimit : arrival;
  return static_cast<std::uint64_t>(a) << 8;
}

std::int64_t ArrivalOf(std::uint64_t bits) {
  std::int64_t a = static_cast<std::int64_t>(bits) >> 8;
  return a == -kArrivalLimit ? HeadMemo::kNoArrival : a;
}

}  // namespace

HeadMemo::HeadMemo(MemoBudget& budget, std::chrono::nanoseconds settle)
    : settle_(settle), names_(budget) {
  for (std::unique_ptr<Shard>& s : shards_) s = std::make_unique<Shard>(budget);
}

HeadMemo::~HeadMemo() = default;

void HeadMemo::BeginScan() {
  // Marks run from 1 to 255 and round again: 254 gives 255, and 255 gives 255 % 255 + 1 = 1.
  mark_.store(mark_.load(std::memory_order_relaxed) % 255 + 1, std::memory_order_relaxed);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  settled_before_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now - settle_).count(),
                        std::memory_order_relaxed);
  may_know_.store(Entries() > 0, std::memory_order_relaxed);
}

std::optional<HeadMemo::Head> HeadMemo::Find(const FileInfo& info) {
  if (info.ino == 0 || !have_dev_.load(std::memory_order_acquire) ||
      dev_.load(std::memory_order_relaxed) != info.dev) {
    return std::nullopt;
  }
  const std::uint64_t key = Mix64(info.ino);
  Shard& shard = ShardOf(key);
  platform::sync::MutexLock lock(shard.mu);
  Slot* s = shard.slots.Get(key);
  if (!s || !s->stamp().Unchanged(StampOf(info))) return std::nullopt;
  s->set_mark(Mark());
  return Head{ArrivalOf(s->arrival), s->outcome()};
}

void HeadMemo::Remember(const FileInfo& info, Head head) {
  const FileStamp stamp = StampOf(info);
  if (info.ino == 0 || !stamp.settled() ||
      (head.arrival != kNoArrival &&
       (head.arrival <= -kArrivalLimit || head.arrival >= kArrivalLimit))) {
    return;
  }
  if (!have_dev_.load(std::memory_order_acquire)) {
    platform::sync::MutexLock lock(dev_mu_);
    if (!have_dev_.load(std::memory_order_relaxed)) {
      dev_.store(info.dev, std::memory_order_relaxed);
      have_dev_.store(true, std::memory_order_release);
    }
  }
  // Inode numbers repeat across filesystems, so a file of another device could be taken for the
  // one stored under its key.
  if (dev_.load(std::memory_order_relaxed) != info.dev) return;
  const std::uint64_t key = Mix64(info.ino);
  Shard& shard = ShardOf(key);
  platform::sync::MutexLock lock(shard.mu);
  Slot* s = shard.slots.Insert(key);
  if (!s) return;
  s->change = (std::uint64_t{stamp.bits()} << 32) | (head.outcome & kNoOutcome);
  s->arrival = ArrivalBits(head.arrival) | Mark();
}

FileStamp HeadMemo::StampOf(const FileInfo& info) const {
  // With a settle time of 2 s and a scan begun at 100 s, a ctime of 97 s is settled and one of 98
  // s is not.
  const bool settled = Ns(info.ctime) < settled_before_.load(std::memory_order_relaxed);
  return FileStamp::Of(0, info.ino, info.size, info.mtime, info.ctime, settled);
}

void HeadMemo::EndScan(bool complete) {
  // A scan cut short has not marked the files it never reached; dropping their slots would lose
  // good results.
  if (!complete) return;
  if (names_.Full()) {
    Clear();
    return;
  }
  const std::uint32_t mark = Mark();
  std::size_t live = 0;
  for (const std::unique_ptr<Shard>& shard : shards_) {
    platform::sync::MutexLock lock(shard->mu);
    shard->slots.EraseIf([mark](const Slot& s) { return s.mark() != mark; });
    live += shard->slots.Size();
  }
  // With no slot left the device is released, and the next file remembered sets it anew.
  if (live == 0) have_dev_.store(false, std::memory_order_release);
}

void HeadMemo::Clear() {
  for (const std::unique_ptr<Shard>& shard : shards_) {
    platform::sync::MutexLock lock(shard->mu);
    shard->slots.Clear();
  }
  names_.Clear();
  have_dev_.store(false, std::memory_order_release);
}

// Shards are locked in turn, so while other threads write, the sum may match no single moment.
std::size_t HeadMemo::Entries() const {
  std::size_t n = 0;
  for (const std::unique_ptr<Shard>& shard : shards_) {
    platform::sync::MutexLock lock(shard->mu);
    n += shard->slots.Size();
  }
  return n;
}

std::int64_t HeadMemo::Bytes() const {
  std::int64_t n = names_.Bytes();
  for (const std::unique_ptr<Shard>& shard : shards_) {
    platform::sync::MutexLock lock(shard->mu);
    n += shard->slots.Bytes();
  }
  return n;
}

}  // namespace mailgauge::spool
