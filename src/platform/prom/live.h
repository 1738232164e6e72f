// Live counters and histograms, with labels, that a program updates as events
// happen and a collector reads at gather time.
//
//   CounterVec rejects(NewDesc("smtp_rejects_total", "Rejects.", {"code"}, {}));
//   rejects.Add({"550"});                      // on the event's thread
//   rejects.Collect(sink);                     // at gather time, any thread
//
// Each family holds at most kMaxLabelCombinations combinations of the values
// it was given. Past that, a new combination is counted with `other` in place
// of the value of its most variable label (the one with the most distinct
// values so far); those folded combinations are capped the same way, and past
// both caps every label reads `other`. Combinations named beforehand as
// preferred (Prefer) keep a place under the cap until they first occur, so
// those a program expects are never folded ahead of ones it never heard of;
// they are published only once they occur. A label value keeps its first
// kMaxLabelValueBytes bytes, and each byte of it that does not start valid
// UTF-8 is written as \xNN, as is each byte of a hidden format character or
// line separator (platform::text::IsHiddenFormatCharacter).
//
// Thread-safe, and neither side waits for the other: updates are serialised
// among themselves by a mutex that readers never take; readers see published
// combinations through an acquire load and read the counts as atomics.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/prom/prom.h"

namespace platform::prom {

// Enough for every value a bounded label takes, few enough for a scrape.
inline constexpr std::size_t kMaxLabelCombinations = 256;
inline constexpr std::string_view kOtherLabelValue = "other";
// Longer values are cut: together with the cap, a family's memory is bounded.
inline constexpr std::size_t kMaxLabelValueBytes = 128;

// A monotonic counter without labels.
class Counter {
 public:
  explicit Counter(std::shared_ptr<const Desc> desc) : desc_(std::move(desc)) {}
  void Add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const { return value_.load(std::memory_order_relaxed); }
  void Collect(MetricSink& sink) const;

 private:
  std::shared_ptr<const Desc> desc_;
  std::atomic<std::uint64_t> value_{0};
};

// The capped table of label combinations behind CounterVec and HistogramVec.
// Cells are made once per combination and never move.
class LabelTable {
 public:
  struct Cell {
    std::vector<std::string> values;                       // as published, UTF-8
    std::unique_ptr<std::atomic<std::uint64_t>[]> counts;  // counter: [0]; histogram: per bucket
    std::atomic<double> sum{0};
  };

  LabelTable(std::size_t label_count, std::size_t counts_per_cell);

  // The cell of `values` (one per label), made if needed. Its counts are
  // updated without the lock: cells never move and their counts are atomic.
  Cell& Find(std::span<const std::string_view> values);
  // Holds a place under the cap for `values` until they first occur. The
  // caller bounds how many it names: each costs its key until then.
  void Prefer(std::span<const std::string_view> values);
  // Whether a combination has been folded into `other`: the cap was reached.
  bool Full() const { return full_.load(std::memory_order_relaxed); }
  // The published cells; their values never change, their counts only grow.
  std::span<Cell* const> Cells() const;

 private:
  // Two caps of kMaxLabelCombinations, and one cell with every label `other`.
  static constexpr std::size_t kCapacity = 2 * kMaxLabelCombinations + 1;

  void CheckCount(std::span<const std::string_view> values) const;
  void AppendKey(std::string_view value) REQUIRES(write_mu_);
  Cell& Make(std::span<const std::string_view> values, bool fold) REQUIRES(write_mu_);

  std::size_t label_count_;
  std::size_t counts_per_cell_;
  sync::Mutex write_mu_;
  std::unordered_map<std::string, Cell*> index_ GUARDED_BY(write_mu_);
  // Reused: an update allocates only for a new combination.
  std::string key_ GUARDED_BY(write_mu_);
  // Per label, until the first fold.
  std::vector<std::unordered_set<std::string>> distinct_ GUARDED_BY(write_mu_);
  // Keys of the preferred combinations that have not occurred yet.
  std::unordered_set<std::string> preferred_ GUARDED_BY(write_mu_);
  std::size_t real_ GUARDED_BY(write_mu_) = 0;  // combinations as given
  std::size_t folded_ GUARDED_BY(write_mu_) = 0;
  std::size_t fold_label_ GUARDED_BY(write_mu_) = 0;
  std::array<std::unique_ptr<Cell>, kCapacity> cells_ GUARDED_BY(write_mu_);
  // Written under write_mu_, read without it up to size_ (release/acquire).
  std::array<Cell*, kCapacity> published_{};
  std::atomic<std::size_t> size_{0};
  std::atomic<bool> full_{false};
};

class CounterVec {
 public:
  explicit CounterVec(std::shared_ptr<const Desc> desc);
  // One value per variable label of the descriptor, in its order.
  void Add(std::initializer_list<std::string_view> values, std::uint64_t n = 1) {
    Add(std::span<const std::string_view>(values.begin(), values.size()), n);
  }
  void Add(std::span<const std::string_view> values, std::uint64_t n = 1);
  // See LabelTable.
  void Prefer(std::initializer_list<std::string_view> values) {
    table_.Prefer(std::span<const std::string_view>(values.begin(), values.size()));
  }
  bool Full() const { return table_.Full(); }
  void Collect(MetricSink& sink) const;

 private:
  std::shared_ptr<const Desc> desc_;
  mutable LabelTable table_;
};

// A classic histogram per label combination, with fixed upper bounds.
class HistogramVec {
 public:
  // `bounds`: finite upper bounds, rising.
  HistogramVec(std::shared_ptr<const Desc> desc, std::vector<double> bounds);
  // A NaN observation is dropped.
  void Observe(std::initializer_list<std::string_view> values, double v) {
    Observe(std::span<const std::string_view>(values.begin(), values.size()), v);
  }
  void Observe(std::span<const std::string_view> values, double v);
  // Publishes `values` with no observation yet.
  void Init(std::initializer_list<std::string_view> values) {
    table_.Find(std::span<const std::string_view>(values.begin(), values.size()));
  }
  // See LabelTable.
  void Prefer(std::initializer_list<std::string_view> values) {
    table_.Prefer(std::span<const std::string_view>(values.begin(), values.size()));
  }
  void Collect(MetricSink& sink) const;

 private:
  std::shared_ptr<const Desc> desc_;
  std::vector<double> bounds_;
  mutable LabelTable table_;
};

// `count` bounds from `start`, each `factor` times the one before.
std::vector<double> ExponentialBuckets(double start, double factor, std::size_t count);

}  // namespace platform::prom
