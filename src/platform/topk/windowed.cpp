/*
 * Spreads counts over a ring of per-interval summaries and adds up the live ones when read. Add
 * picks the ring place from the time and starts a fresh summary there when the interval changes.
 * Snap copies the open interval and shares the closed ones; though const, it updates the cached
 * closed_, so it must not run beside Add or another Snap. Snapshot::Summarize then works from the
 * snapshot alone, merging the closed intervals on first need.
 */
#include "platform/topk/windowed.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace platform::topk {

// One hour in 12 intervals gives steps of five minutes. The floors of 1 keep a zero option from
// causing a division by zero here or later.
WindowedHeavyHitters::WindowedHeavyHitters(Options options)
    : step_(std::max<std::chrono::nanoseconds>(
          options.window / static_cast<std::int64_t>(std::max<std::size_t>(options.intervals, 1)),
          std::chrono::nanoseconds(1))),
      slots_(std::max<std::size_t>(options.slots, 1)) {
  ring_.reserve(std::max<std::size_t>(options.intervals, 1));
  for (std::size_t i = 0; i < ring_.capacity(); ++i)
    ring_.push_back({-1, std::make_shared<HeavyHitters>(slots_)});
}

std::int64_t WindowedHeavyHitters::IndexOf(std::chrono::nanoseconds now) const {
  // The latest index starts at 0 and never falls, so the result is not negative even for a
  // negative time.
  return std::max<std::int64_t>(now / step_, latest_);
}

bool WindowedHeavyHitters::Live(const Interval& interval, std::int64_t current) const {
  // With 12 places and current 20, intervals 9 to 20 are live; 8 is out, even if its place has not
  // been reused.
  return interval.index >= 0 && current - interval.index < static_cast<std::int64_t>(ring_.size());
}

void WindowedHeavyHitters::Add(std::string_view key, std::chrono::nanoseconds now,
                               std::uint64_t count) {
  latest_ = IndexOf(now);
  Interval& slot = ring_[static_cast<std::size_t>(latest_) % ring_.size()];
  if (slot.index != latest_) {
    // A new summary: snapshots may still share the one it replaces.
    slot.counts = std::make_shared<HeavyHitters>(slots_);
    slot.index = latest_;
  }
  slot.counts->Add(key, HeavyHitters::kNoValue, count);
}

std::uint64_t WindowedHeavyHitters::Total(std::chrono::nanoseconds now) const {
  std::int64_t current = IndexOf(now);
  std::uint64_t total = 0;
  for (const Interval& i : ring_) {
    if (Live(i, current)) total += i.counts->total();
  }
  return total;
}

struct WindowedHeavyHitters::Snapshot::Closed {
  // Which intervals, by index: a snapshot whose closed ones differ merges anew.
  std::vector<std::int64_t> indices;
  // Until merged.
  std::vector<std::shared_ptr<const HeavyHitters>> intervals;

  // Snapshots sharing this object may be summarized at once: one merges, the others wait for it.
  std::once_flag merge;
  // Written once under `merge`, then only read.
  std::vector<HeavyHitters::Entry> certain;  // by key, summed over the intervals
  std::uint64_t total = 0;
  std::uint64_t unseen = 0;  // the most a key no summary holds could have had

  void Merge(std::size_t slots) {
    std::unordered_map<std::string, std::uint64_t> sum;
    for (const std::shared_ptr<const HeavyHitters>& i : intervals) {
      total += i->total();
      // An exact summary holds every key it saw. One that dropped keys, with total 1000 and 100
      // slots, may hide up to 10 occurrences of a key.
      if (!i->exact()) unseen += i->total() / slots;
      for (HeavyHitters::Entry& e : i->Entries()) sum[std::move(e.key)] += e.count;
    }
    intervals.clear();
    certain.reserve(sum.size());
    for (auto& node : sum) certain.push_back({std::move(node.first), node.second});
  }
};

WindowedHeavyHitters::Snapshot WindowedHeavyHitters::Snap(std::chrono::nanoseconds now) const {
  std::int64_t current = IndexOf(now);
  Snapshot snap;
  snap.slots_ = slots_;
  std::vector<std::int64_t> indices;
  std::vector<std::shared_ptr<const HeavyHitters>> intervals;
  for (const Interval& i : ring_) {
    if (!Live(i, current)) continue;
    // Compared with latest_, not current: when now is ahead of the last Add, an Add with an
    // earlier time can still write to that interval, so it must be copied.
    if (i.index != latest_) {
      indices.push_back(i.index);
      intervals.push_back(i.counts);
      continue;
    }
    // The interval Add still writes to.
    snap.open_ = i.counts->Entries();
    snap.open_total_ = i.counts->total();
    snap.open_exact_ = i.counts->exact();
  }
  // Closed intervals no longer change, so equal indices mean that the earlier merge still holds.
  if (indices.empty()) {
    closed_.reset();
  } else if (!closed_ || closed_->indices != indices) {
    closed_ = std::make_shared<Snapshot::Closed>();
    closed_->indices = std::move(indices);
    closed_->intervals = std::move(intervals);
  }
  snap.closed_ = closed_;
  return snap;
}

HeavyHitters::Top WindowedHeavyHitters::Snapshot::Summarize(std::size_t k) const {
  // The keys here and in sure are views into open_ and closed_, which this snapshot keeps alive.
  std::unordered_map<std::string_view, std::uint64_t> open;
  for (const HeavyHitters::Entry& e : open_) open.emplace(e.key, e.count);
  std::uint64_t total = open_total_;
  // The most a key absent from every summary could have had.
  std::uint64_t unseen = open_exact_ ? 0 : open_total_ / slots_;
  struct Sure {
    std::string_view key;
    std::uint64_t count;
  };
  std::vector<Sure> sure;
  if (closed_) {
    std::call_once(closed_->merge, [this] { closed_->Merge(slots_); });
    total += closed_->total;
    unseen += closed_->unseen;
    for (const HeavyHitters::Entry& e : closed_->certain) {
      std::uint64_t count = e.count;
      // Erasing a matched key leaves in open only those that no closed interval has, so none is
      // listed twice: 7 closed and 2 open make one entry of 9.
      if (auto it = open.find(e.key); it != open.end()) {
        count += it->second;
        open.erase(it);
      }
      sure.push_back({e.key, count});
    }
  }
  for (const auto& [key, count] : open) sure.push_back({key, count});
  // With unseen at 12, a key certain of 12 goes and one of 13 stays; what goes is still in total,
  // so it ends up in other.
  std::erase_if(sure, [unseen](const Sure& s) { return s.count <= unseen; });
  auto before = [](const Sure& a, const Sure& b) {
    return a.count != b.count ? a.count > b.count : a.key < b.key;
  };
  std::size_t named = std::min(k, sure.size());
  std::partial_sort(sure.begin(), sure.begin() + static_cast<std::ptrdiff_t>(named), sure.end(),
                    before);
  HeavyHitters::Top top;
  top.other = total;
  for (std::size_t i = 0; i < named; ++i) {
    top.named.push_back({std::string(sure[i].key), sure[i].count, HeavyHitters::kNoValue});
    top.other -= sure[i].count;
  }
  return top;
}

}  // namespace platform::topk
