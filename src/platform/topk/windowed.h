// The keys seen most often over a sliding window of time, in fixed memory: a
// ring of Space-Saving summaries, one per interval, merged when read.
//
//   WindowedHeavyHitters w({.window = std::chrono::hours(1), .slots = 1024});
//   w.Add("alice", now);                                  // now: any monotonic time
//   WindowedHeavyHitters::Snapshot snap = w.Snap(now);    // under the writer's lock
//   HeavyHitters::Top top = snap.Summarize(20);           // without it
//
// What it covers: the occurrences of the last `intervals` intervals of
// window / intervals each, the current one included, so the window and up to
// one interval less.
//
// Error bound: let N be the occurrences in the window (the sum of the counts). A named count is
// never above the truth and at most N / slots below it (each interval's summary is at most N_i /
// slots below, and the N_i add up to N). A key is named only when its certain count is above the
// most that a key no summary holds could have (N_i / slots in each interval that dropped keys), so
// a name is never the luck of an early arrival; every key seen more than 2 N / slots times is
// named, while `k` allows. The named counts and `other` add up to N.
//
// Cost: a snapshot copies the open interval's keys, in O(slots). The closed
// intervals are merged once, by the first snapshot summarized after one of
// them closed or aged out; the snapshots taken until the next such change
// share that merge, so a summary costs O(intervals x slots) hash lookups
// however many summaries there are.
//
// Memory: intervals x slots keys, fixed at construction, and the merge of the
// closed intervals (at most as many keys), while a snapshot or the summary
// shares it; a snapshot keeps the intervals it shares until it goes.
// Thread-compatible; a snapshot is read without the writer's lock, by any
// number of threads at once: the intervals it shares are never written again
// (a new interval takes a new summary), it copies the one that is, and the
// merge is made once under a flag of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/topk/heavy_hitters.h"

namespace platform::topk {

class WindowedHeavyHitters {
 public:
  struct Options {
    std::chrono::nanoseconds window{};
    std::size_t intervals = 12;
    std::size_t slots = 1024;  // per interval
  };
  explicit WindowedHeavyHitters(Options options);

  // `count` occurrences at `now`; a time before the latest seen counts as
  // the latest, so a clock that steps back loses nothing.
  void Add(std::string_view key, std::chrono::nanoseconds now, std::uint64_t count = 1);

  // The window ending at `now` (or at the latest Add, if later), to be
  // summarized apart from the writer.
  class Snapshot {
   public:
    HeavyHitters::Top Summarize(std::size_t k) const;

   private:
    friend class WindowedHeavyHitters;
    struct Closed;
    std::size_t slots_ = 1;
    std::shared_ptr<Closed> closed_;         // null: no interval closed
    std::vector<HeavyHitters::Entry> open_;  // the open interval's certain counts
    std::uint64_t open_total_ = 0;
    bool open_exact_ = true;
  };
  // In O(slots log slots), whatever the number of intervals.
  Snapshot Snap(std::chrono::nanoseconds now) const;
  std::uint64_t Total(std::chrono::nanoseconds now) const;

 private:
  struct Interval {
    std::int64_t index = -1;  // of the interval it holds; -1: none yet
    std::shared_ptr<HeavyHitters> counts;
  };
  std::int64_t IndexOf(std::chrono::nanoseconds now) const;
  bool Live(const Interval& interval, std::int64_t current) const;

  std::chrono::nanoseconds step_;
  std::size_t slots_;
  std::vector<Interval> ring_;
  std::int64_t latest_ = 0;
  // The closed intervals of the latest snapshot, merged or to be.
  mutable std::shared_ptr<Snapshot::Closed> closed_;
};

}  // namespace platform::topk
