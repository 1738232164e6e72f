#include "platform/topk/windowed.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

namespace platform::topk {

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
  return std::max<std::int64_t>(now / step_, latest_);
}

bool WindowedHeavyHitters::Live(const Interval& interval, std::int64_t current) const {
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

WindowedHeavyHitters::Snapshot WindowedHeavyHitters::Snap(std::chrono::nanoseconds now) const {
  std::int64_t current = IndexOf(now);
  Snapshot snap;
  snap.slots_ = slots_;
  for (const Interval& i : ring_) {
    if (!Live(i, current)) continue;
    if (i.index != latest_) {
      snap.closed_.push_back(i.counts);
      continue;
    }
    // The interval Add still writes to.
    snap.open_ = i.counts->Summarize(slots_).named;
    snap.open_total_ = i.counts->total();
    snap.open_exact_ = i.counts->exact();
  }
  return snap;
}

HeavyHitters::Top WindowedHeavyHitters::Snapshot::Summarize(std::size_t k) const {
  std::unordered_map<std::string, std::uint64_t> certain;
  std::uint64_t total = open_total_;
  // The most a key absent from every summary could have had.
  std::uint64_t unseen = open_exact_ ? 0 : open_total_ / slots_;
  for (const HeavyHitters::Entry& e : open_) certain[e.key] += e.count;
  for (const std::shared_ptr<const HeavyHitters>& i : closed_) {
    total += i->total();
    if (!i->exact()) unseen += i->total() / slots_;
    for (HeavyHitters::Entry& e : i->Summarize(slots_).named) {
      certain[std::move(e.key)] += e.count;
    }
  }
  std::vector<HeavyHitters::Entry> sure;
  for (auto& [key, count] : certain) {
    if (count > unseen) sure.push_back({key, count, HeavyHitters::kNoValue});
  }
  auto before = [](const HeavyHitters::Entry& a, const HeavyHitters::Entry& b) {
    return a.count != b.count ? a.count > b.count : a.key < b.key;
  };
  std::size_t named = std::min(k, sure.size());
  std::partial_sort(sure.begin(), sure.begin() + static_cast<std::ptrdiff_t>(named), sure.end(),
                    before);
  sure.resize(named);
  HeavyHitters::Top top;
  top.other = total;
  for (const HeavyHitters::Entry& e : sure) top.other -= e.count;
  top.named = std::move(sure);
  return top;
}

}  // namespace platform::topk
