/*
 * Keeps each file's arrival and outcome id in sixteen hash tables keyed by inode, so a walk can
 * skip reading files that have not changed. A scan runs from BeginScan through Find and, on a
 * miss, Intern and Remember, to EndScan, which when complete drops the slots not marked by this
 * scan. Slots hold outcome ids that only the interned lists can resolve, so Clear empties both.
 * Memory is taken from the shared budget before it is used. No method holds a shard's lock and the
 * intern lock together, so they need no order between them.
 */
#include "metrics/head_memo.h"

#include <algorithm>
#include <cstring>

#include "metrics/mix.h"

namespace mailgauge::metrics {
namespace {

// Text interned for outcomes; once over it, the memo starts afresh at the end
// of the scan, so outcomes of files long gone do not pile up.
constexpr std::int64_t kInternMaxBytes = 16 << 20;
// What a string or an outcome costs beyond its bytes, in the maps and lists.
constexpr std::int64_t kInternOverhead = 64;

// A slot's mark once its file is forgotten; scans mark 1 to 127.
constexpr std::uint32_t kTombstone = 0xFF;
// Arrivals a slot holds: 56 bits, the least standing for none.
constexpr std::int64_t kArrivalLimit = std::int64_t{1} << 55;
// A shard grows past this share of its slots taken, to about kRoomAfterGrowth.
constexpr double kMaxLoad = 0.85;
constexpr double kRoomAfterGrowth = 1.25;
constexpr std::size_t kMinSlots = 64;

// The top 4 bits of the result pick the shard and the low 32 the slot. The multiplication mainly
// stirs the high bits, and the shift folds them back into the low ones.
std::uint64_t Mix(std::uint64_t ino) {
  std::uint64_t h = ino * 0x9E3779B97F4A7C15ULL;
  return h ^ (h >> 29);
}

std::int64_t Ns(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// A second write within a clock tick is what the settle time is for; a
// collision of 40 bits between two states of one file is not.
std::uint64_t Change(const FileInfo& info) {
  // Each stamp is mixed into the hash so far rather than xored with the others, so an equal mtime
  // and ctime do not cancel out.
  std::uint64_t h = Mix64(static_cast<std::uint64_t>(info.size));
  h = Mix64(h ^ static_cast<std::uint64_t>(Ns(info.mtime)));
  h = Mix64(h ^ static_cast<std::uint64_t>(Ns(info.ctime)));
  // Clears the low 24 bits, where the slot keeps its outcome id.
  return h & ~HeadMemo::kOutcomeMask;
}

// The shift leaves the low 8 bits clear for the mark. No arrival is stored as -2^55, a value
// Remember refuses from a real file, so the two cannot be confused.
std::uint64_t ArrivalBits(std::int64_t arrival) {
  std::int64_t a = arrival == HeadMemo::kNoArrival ? -kArrivalLimit : arrival;
  return static_cast<std::uint64_t>(a) << 8;
}

// The shift is done on the signed type, so it drops the mark and restores the sign of arrivals
// before the epoch.
std::int64_t ArrivalOf(std::uint64_t bits) {
  std::int64_t a = static_cast<std::int64_t>(bits) >> 8;
  return a == -kArrivalLimit ? HeadMemo::kNoArrival : a;
}

}  // namespace

bool MemoBudget::Take(std::int64_t bytes) {
  std::int64_t left = left_.load(std::memory_order_relaxed);
  while (left >= bytes) {
    // A failed exchange reloads `left`, so the loop tests the balance again before each try and
    // concurrent takers cannot overdraw it together.
    if (left_.compare_exchange_weak(left, left - bytes, std::memory_order_relaxed)) return true;
  }
  return false;
}

HeadMemo::HeadMemo(MemoBudget& budget, std::chrono::nanoseconds settle)
    : budget_(budget), settle_(settle) {}

// Returns the memo's bytes to the budget, which is held by reference and must outlive the memo.
HeadMemo::~HeadMemo() { Clear(); }

void HeadMemo::BeginScan() {
  // Marks run 1 to 127 and wrap (126 to 127, 127 to 1), so none equals the 0 of an empty slot or
  // kTombstone.
  std::uint32_t next = mark_.load(std::memory_order_relaxed) % 127 + 1;
  mark_.store(next, std::memory_order_relaxed);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // The cutoff is fixed once per scan, so a file changed while the scan runs also counts as too
  // fresh.
  settled_before_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now - settle_).count(),
                        std::memory_order_relaxed);
  may_know_.store(Entries() > 0, std::memory_order_relaxed);
}

// Walks from the hash's home slot to the inode or the first empty slot, passing over tombstones,
// since the inode may lie beyond them. An insert gets the first tombstone passed, which keeps
// chains short. Null means not found or, for an insert, no free slot. `ino` must not be 0, which
// would match a free slot.
HeadMemo::Slot* HeadMemo::Probe(Shard& shard, std::uint64_t hash, std::uint64_t ino,
                                bool for_insert) {
  std::size_t n = shard.slots.size();
  if (n == 0) return nullptr;
  // Scales the low 32 bits to 0..n-1, so the capacity need not be a power of two: 0x80000000 with
  // 64 slots gives 32.
  auto i = static_cast<std::size_t>(((hash & 0xFFFFFFFF) * n) >> 32);
  Slot* reuse = nullptr;
  for (std::size_t probes = 0; probes < n; ++probes, i = i + 1 == n ? 0 : i + 1) {
    Slot& s = shard.slots[i];
    if (s.ino == ino) return &s;
    if (s.ino != 0) continue;
    if (s.mark() != kTombstone) return for_insert ? (reuse ? reuse : &s) : nullptr;
    if (!reuse) reuse = &s;
  }
  return for_insert ? reuse : nullptr;
}

std::optional<HeadMemo::Head> HeadMemo::Find(const FileInfo& info) {
  if (info.ino == 0 || !have_dev_.load(std::memory_order_acquire) ||
      dev_.load(std::memory_order_relaxed) != info.dev) {
    return std::nullopt;
  }
  std::uint64_t hash = Mix(info.ino);
  Shard& shard = shards_[hash >> 60];
  platform::sync::MutexLock lock(shard.mu);
  Slot* s = Probe(shard, hash, info.ino, false);
  // A changed file is left unmarked. Unless Remember then replaces its slot, a complete EndScan
  // drops it.
  if (!s || (s->change & ~kOutcomeMask) != Change(info)) return std::nullopt;
  // Marking the slot is what carries an unchanged file through EndScan.
  s->set_mark(Mark());
  return Head{ArrivalOf(s->arrival), s->outcome()};
}

void HeadMemo::Remember(const FileInfo& info, Head head) {
  if (info.ino == 0 || Ns(info.ctime) >= settled_before_.load(std::memory_order_relaxed) ||
      (head.arrival != kNoArrival &&
       (head.arrival <= -kArrivalLimit || head.arrival >= kArrivalLimit))) {
    return;
  }
  if (!have_dev_.load(std::memory_order_acquire)) {
    platform::sync::MutexLock lock(intern_mu_);
    // Checked again under the lock, as another thread may have set the device meanwhile. The
    // device is stored before the flag is released, so a reader that acquires the flag sees it.
    if (!have_dev_.load(std::memory_order_relaxed)) {
      dev_.store(info.dev, std::memory_order_relaxed);
      have_dev_.store(true, std::memory_order_release);
    }
  }
  if (dev_.load(std::memory_order_relaxed) != info.dev) return;
  std::uint64_t hash = Mix(info.ino);
  Shard& shard = shards_[hash >> 60];
  platform::sync::MutexLock lock(shard.mu);
  Slot* s = Probe(shard, hash, info.ino, true);
  bool fresh = !s || s->ino == 0;
  // Only a new inode can make the shard grow; a known one is overwritten in place. With 64 slots
  // and no tombstones, the 55th file exceeds 54.4 and moves the shard to 55 * 1.25, or 68 slots.
  // An empty shard, where `s` is null, also ends up here.
  if (fresh && static_cast<double>(shard.live + shard.tombstones + 1) >
                   kMaxLoad * static_cast<double>(shard.slots.size())) {
    auto want = static_cast<std::size_t>(static_cast<double>(shard.live + 1) * kRoomAfterGrowth);
    if (!Resize(shard, std::max(want, kMinSlots))) return;
    // Resize replaced the table, so the old pointer is no longer valid.
    s = Probe(shard, hash, info.ino, true);
  }
  if (fresh) {
    if (s->mark() == kTombstone) --shard.tombstones;
    ++shard.live;
  }
  *s = Slot{info.ino, Change(info) | (head.outcome & kOutcomeMask),
            ArrivalBits(head.arrival) | Mark()};
}

// Rehashes the live slots into a table of `capacity`, which must exceed their number, and leaves
// the tombstones behind. The new table is paid for while the old one still stands, so a refusal
// changes nothing.
bool HeadMemo::Resize(Shard& shard, std::size_t capacity) {
  auto bytes = static_cast<std::int64_t>(capacity * sizeof(Slot));
  if (!budget_.Take(bytes)) return false;
  std::vector<Slot> old = std::move(shard.slots);
  shard.slots.assign(capacity, Slot{});
  shard.tombstones = 0;
  for (const Slot& s : old) {
    if (s.ino == 0) continue;
    *Probe(shard, Mix(s.ino), s.ino, true) = s;
  }
  auto old_bytes = static_cast<std::int64_t>(old.size() * sizeof(Slot));
  budget_.Give(old_bytes);
  slot_bytes_.fetch_add(bytes - old_bytes, std::memory_order_relaxed);
  return true;
}

// Turns the keys into string ids, then looks up the ids' bytes as one string, so the same keys in
// another order make another outcome. On a refusal partway, strings already added stay charged and
// are reused later.
std::uint32_t HeadMemo::Intern(std::span<const std::string_view> keys) {
  platform::sync::MutexLock lock(intern_mu_);
  std::string ids;
  ids.reserve(keys.size() * sizeof(std::uint32_t));
  auto take = [this](std::int64_t bytes) REQUIRES(intern_mu_) {
    if (intern_bytes_ + bytes > kInternMaxBytes) {
      // Set only by the cap on interned text, not by a lack of budget; a complete EndScan then
      // clears the memo.
      intern_full_ = true;
      return false;
    }
    if (!budget_.Take(bytes)) return false;
    intern_bytes_ += bytes;
    return true;
  };
  for (std::string_view key : keys) {
    auto it = string_ids_.find(key);
    if (it == string_ids_.end()) {
      if (!take(static_cast<std::int64_t>(key.size()) + kInternOverhead)) return kNoOutcome;
      const std::string& kept = strings_.emplace_back(key);
      // The map's key must view the stored copy, as the caller's text may not outlive the call.
      it = string_ids_.emplace(kept, static_cast<std::uint32_t>(strings_.size() - 1)).first;
    }
    char bytes[sizeof(std::uint32_t)];
    std::memcpy(bytes, &it->second, sizeof bytes);
    ids.append(bytes, sizeof bytes);
  }
  if (auto it = outcome_ids_.find(ids); it != outcome_ids_.end()) return it->second;
  if (outcome_ids_.size() + 1 >= kNoOutcome) return kNoOutcome;
  // The ids are held twice, in the map's key and in outcome_keys_: two ids cost 2 * 8 + 64 = 80
  // bytes.
  if (!take(2 * static_cast<std::int64_t>(ids.size()) + kInternOverhead)) return kNoOutcome;
  // The leading 0 lets outcome n span outcome_at_[n] to outcome_at_[n + 1]. After outcomes of two
  // keys and one key it holds 0, 2, 3.
  if (outcome_at_.empty()) outcome_at_.push_back(0);
  auto id = static_cast<std::uint32_t>(outcome_at_.size() - 1);
  for (std::size_t i = 0; i < ids.size(); i += sizeof(std::uint32_t)) {
    std::uint32_t k = 0;
    std::memcpy(&k, ids.data() + i, sizeof k);
    outcome_keys_.push_back(k);
  }
  outcome_at_.push_back(static_cast<std::uint32_t>(outcome_keys_.size()));
  outcome_ids_.emplace(std::move(ids), id);
  return id;
}

// An unknown id, kNoOutcome included, yields no calls. `key` runs under the intern lock, so it
// must not call back into Intern, and its view should not be kept past a Clear.
void HeadMemo::ForEachKey(std::uint32_t outcome,
                          const std::function<void(std::string_view)>& key) const {
  platform::sync::MutexLock lock(intern_mu_);
  if (outcome + 1 >= outcome_at_.size()) return;
  for (std::uint32_t i = outcome_at_[outcome]; i < outcome_at_[outcome + 1]; ++i) {
    key(strings_[outcome_keys_[i]]);
  }
}

void HeadMemo::EndScan(bool complete) {
  // After a partial scan an unmarked file may simply not have been reached, so nothing is
  // forgotten.
  if (!complete) return;
  bool full;
  {
    platform::sync::MutexLock lock(intern_mu_);
    full = intern_full_;
  }
  if (full) {
    Clear();
    return;
  }
  std::uint32_t mark = Mark();
  std::size_t live = 0;
  for (Shard& shard : shards_) {
    platform::sync::MutexLock lock(shard.mu);
    for (Slot& s : shard.slots) {
      if (s.ino == 0 || s.mark() == mark) continue;
      s = Slot{};
      // The slot is not simply emptied, as that would cut off inodes stored further along the same
      // probe chain.
      s.set_mark(kTombstone);
      --shard.live;
      ++shard.tombstones;
    }
    // Many gone: the shard shrinks to what is left, which also keeps lookups
    // short.
    if (shard.tombstones > shard.slots.size() / 4) {
      auto want = static_cast<std::size_t>(static_cast<double>(shard.live) * kRoomAfterGrowth);
      if (!Resize(shard, std::max(want, kMinSlots))) {
        // No room for both tables at once: start the shard afresh.
        budget_.Give(static_cast<std::int64_t>(shard.slots.size() * sizeof(Slot)));
        slot_bytes_.fetch_sub(static_cast<std::int64_t>(shard.slots.size() * sizeof(Slot)),
                              std::memory_order_relaxed);
        std::vector<Slot>().swap(shard.slots);
        shard.live = shard.tombstones = 0;
      }
    }
    live += shard.live;
  }
  // An empty memo lets go of its device, so if the queue moves to another filesystem, the next
  // scan can remember its files.
  if (live == 0) have_dev_.store(false, std::memory_order_release);
}

void HeadMemo::Clear() {
  for (Shard& shard : shards_) {
    platform::sync::MutexLock lock(shard.mu);
    auto bytes = static_cast<std::int64_t>(shard.slots.size() * sizeof(Slot));
    budget_.Give(bytes);
    slot_bytes_.fetch_sub(bytes, std::memory_order_relaxed);
    // Swapped, not assigned {}, which would keep the memory.
    std::vector<Slot>().swap(shard.slots);
    shard.live = shard.tombstones = 0;
  }
  platform::sync::MutexLock lock(intern_mu_);
  budget_.Give(intern_bytes_);
  intern_bytes_ = 0;
  intern_full_ = false;
  decltype(strings_)().swap(strings_);
  decltype(string_ids_)().swap(string_ids_);
  decltype(outcome_keys_)().swap(outcome_keys_);
  decltype(outcome_at_)().swap(outcome_at_);
  decltype(outcome_ids_)().swap(outcome_ids_);
  have_dev_.store(false, std::memory_order_release);
}

// Shards are counted one after another, so with scans running the sum is not a snapshot.
std::size_t HeadMemo::Entries() const {
  std::size_t n = 0;
  for (const Shard& shard : shards_) {
    platform::sync::MutexLock lock(shard.mu);
    n += shard.live;
  }
  return n;
}

std::int64_t HeadMemo::Bytes() const {
  platform::sync::MutexLock lock(intern_mu_);
  return slot_bytes_.load(std::memory_order_relaxed) + intern_bytes_;
}

}  // namespace mailgauge::metrics
