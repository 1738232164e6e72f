/*
 * Counts events per combination of label values and turns the counts into metrics at gather time.
 * An update goes from Add or Observe to Find, which builds a length-prefixed key under the mutex
 * and returns the indexed cell or has Make supply one; the counting itself is an atomic addition
 * after the lock is released. Collect walks the published cells without the lock, so Make must
 * fill a cell completely before it raises size_. Labelled counters and histograms share this table
 * and differ in how many counts a cell has.
 */
#include "platform/prom/live.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/text/text.h"

namespace platform::prom {
namespace {

// `value`, cut to its first kMaxLabelValueBytes bytes, with each byte that
// does not start a well-formed UTF-8 sequence of a shown character written as
// \xNN: so are the bytes of a hidden one, which would make two values look
// the same.
void AppendEscaped(std::string& out, std::string_view value) {
  // The cut counts bytes, so it can split a character: after 127 ASCII bytes, the two-byte
  // sequence C3 A9 keeps only its C3, which comes out as \xC3. One input byte gives at most four
  // output bytes, so the result stays within 512.
  value = value.substr(0, kMaxLabelValueBytes);
  while (!value.empty()) {
    std::size_t n = static_cast<unsigned char>(value[0]) < 0x80
                        ? 1
                        : platform::text::Utf8ShownSequenceLength(value);
    if (n == 0) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(value[0]));
      // The four characters without the NUL that snprintf adds.
      out.append(hex, 4);
      n = 1;
    } else {
      out.append(value.substr(0, n));
    }
    value.remove_prefix(n);
  }
}

void Abort(const char* what, const platform::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what, err.message().c_str());
  std::abort();
}

}  // namespace

void Counter::Collect(MetricSink& sink) const {
  sink.Send(MustNewConstMetric(desc_, MetricType::kCounter, static_cast<double>(Value())));
}

LabelTable::LabelTable(std::size_t label_count, std::size_t counts_per_cell)
    : label_count_(label_count), counts_per_cell_(counts_per_cell), distinct_(label_count) {}

// The key of one combination: each escaped value, prefixed by its length, so
// no two combinations share a key.
void LabelTable::AppendKey(std::string_view value) {
  std::size_t at = key_.size();
  // The escaped length is known only after appending, so its bytes are held here and overwritten
  // below. Without the prefix, {"a", "bc"} and {"ab", "c"} would both give the key abc.
  key_.append(sizeof(std::uint32_t), '\0');
  AppendEscaped(key_, value);
  auto len = static_cast<std::uint32_t>(key_.size() - at - sizeof(std::uint32_t));
  key_.replace(at, sizeof len, reinterpret_cast<const char*>(&len), sizeof len);
}

// Make indexes its vectors up to label_count_, so fewer values than labels would send it past
// their end.
void LabelTable::CheckCount(std::span<const std::string_view> values) const {
  if (values.size() == label_count_) return;
  std::fprintf(stderr, "LabelTable: %zu label values for %zu labels\n", values.size(),
               label_count_);
  std::abort();
}

LabelTable::Cell& LabelTable::Find(std::span<const std::string_view> values) {
  CheckCount(values);
  sync::MutexLock lock(write_mu_);
  key_.clear();
  for (std::string_view v : values) AppendKey(v);
  if (auto it = index_.find(key_); it != index_.end()) return *it->second;
  auto preferred = preferred_.find(key_);
  if (preferred != preferred_.end()) {
    // Its place was already counted, so only real_ is compared with the cap. With 250 real and 6
    // preferred combinations, a preferred one still fits (250 < 256), while an unnamed one folds
    // (250 + 6 = 256).
    preferred_.erase(preferred);
    return Make(values, real_ >= kMaxLabelCombinations);
  }
  return Make(values, real_ + preferred_.size() >= kMaxLabelCombinations);
}

void LabelTable::Prefer(std::span<const std::string_view> values) {
  CheckCount(values);
  sync::MutexLock lock(write_mu_);
  key_.clear();
  for (std::string_view v : values) AppendKey(v);
  // A combination that already has a cell needs no place; holding one would count it twice.
  if (!index_.contains(key_)) preferred_.insert(key_);
}

LabelTable::Cell& LabelTable::Make(std::span<const std::string_view> values, bool fold) {
  std::vector<std::string_view> folded(values.begin(), values.end());
  if (fold && !full_.load(std::memory_order_relaxed)) {
    // Picked at the first fold and kept from then on. The strict comparison gives a tie to the
    // earlier label: with 3, 200 and 200 distinct values, index 1 is chosen.
    for (std::size_t i = 0; i < label_count_; ++i)
      if (distinct_[i].size() > distinct_[fold_label_].size()) fold_label_ = i;
    distinct_.clear();
    full_.store(true, std::memory_order_relaxed);
  }
  if (fold) {
    // At most 256 cells come from this branch and one more from the other; with 256 unfolded cells
    // that makes 513, which is kCapacity.
    if (folded_ < kMaxLabelCombinations && label_count_ > 0) {
      folded[fold_label_] = kOtherLabelValue;
    } else {
      std::fill(folded.begin(), folded.end(), kOtherLabelValue);
    }
    // key_ still holds the values as given; the cell must be looked up and indexed under the
    // folded ones.
    key_.clear();
    for (std::string_view v : folded) AppendKey(v);
    if (auto it = index_.find(key_); it != index_.end()) return *it->second;
  }

  auto cell = std::make_unique<Cell>();
  cell->values.reserve(label_count_);
  for (std::string_view v : folded) {
    std::string escaped;
    AppendEscaped(escaped, v);
    cell->values.push_back(std::move(escaped));
  }
  cell->counts = std::make_unique<std::atomic<std::uint64_t>[]>(counts_per_cell_);
  if (!fold) {
    // A preferred combination can still get its own cell after the first fold, when distinct_ has
    // been emptied and must not be indexed.
    if (!distinct_.empty())
      for (std::size_t i = 0; i < label_count_; ++i) distinct_[i].insert(cell->values[i]);
    ++real_;
  } else {
    ++folded_;
  }

  std::size_t n = size_.load(std::memory_order_relaxed);
  Cell* raw = cell.get();
  cells_[n] = std::move(cell);
  published_[n] = raw;
  index_.emplace(key_, raw);
  // The release makes the pointer and the cell's values visible to a reader that acquires the new
  // size. Raised before published_[n] is set, it could expose a null pointer.
  size_.store(n + 1, std::memory_order_release);
  return *raw;
}

std::span<LabelTable::Cell* const> LabelTable::Cells() const {
  return {published_.data(), size_.load(std::memory_order_acquire)};
}

// table_ is sized from desc_, so desc_ must stay declared before it, and `desc` must not be null.
CounterVec::CounterVec(std::shared_ptr<const Desc> desc)
    : desc_(std::move(desc)), table_(desc_->variable_labels().size(), 1) {}

void CounterVec::Add(std::span<const std::string_view> values, std::uint64_t n) {
  // Adding 0 still creates and publishes the cell.
  table_.Find(values).counts[0].fetch_add(n, std::memory_order_relaxed);
}

void CounterVec::Collect(MetricSink& sink) const {
  for (const LabelTable::Cell* cell : table_.Cells()) {
    // A double holds counts exactly up to 2^53; larger ones may be rounded.
    auto value = static_cast<double>(cell->counts[0].load(std::memory_order_relaxed));
    platform::Result<Metric> m = NewConstMetric(desc_, MetricType::kCounter, value, cell->values);
    if (!m.ok()) Abort("CounterVec", m.error());
    sink.Send(std::move(m).value());
  }
}

HistogramVec::HistogramVec(std::shared_ptr<const Desc> desc, std::vector<double> bounds)
    : desc_(std::move(desc)),
      bounds_(std::move(bounds)),
      table_(desc_->variable_labels().size(), bounds_.size() + 1) {}

void HistogramVec::Observe(std::span<const std::string_view> values, double v) {
  // Comes ahead of Find, so a NaN creates no cell. It would compare false with each bound, land in
  // bucket 0 and turn the sum into NaN for good.
  if (std::isnan(v)) return;
  LabelTable::Cell& cell = table_.Find(values);
  // Finds the first bound not below v: with bounds 1, 2 and 4, the value 2 gets index 1, and 5
  // gets index 3, the extra count past the last bound.
  auto bucket = static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) -
                                         bounds_.begin());
  cell.sum.fetch_add(v, std::memory_order_relaxed);
  cell.counts[bucket].fetch_add(1, std::memory_order_relaxed);
}

void HistogramVec::Collect(MetricSink& sink) const {
  for (const LabelTable::Cell* cell : table_.Cells()) {
    // The count is the sum of the buckets read, so a reader racing an update
    // still sends a consistent histogram.
    std::map<double, std::uint64_t> buckets;
    // Counts of 2, 0, 1 and 3 over the bounds 1, 2 and 4 give buckets of 2, 2 and 3 and a total of
    // 6.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < bounds_.size(); ++i) {
      cumulative += cell->counts[i].load(std::memory_order_relaxed);
      buckets.emplace_hint(buckets.end(), bounds_[i], cumulative);
    }
    cumulative += cell->counts[bounds_.size()].load(std::memory_order_relaxed);
    platform::Result<Metric> m =
        NewConstHistogram(desc_, cumulative, cell->sum.load(std::memory_order_relaxed),
                          std::move(buckets), cell->values);
    if (!m.ok()) Abort("HistogramVec", m.error());
    sink.Send(std::move(m).value());
  }
}

std::vector<double> ExponentialBuckets(double start, double factor, std::size_t count) {
  std::vector<double> bounds;
  bounds.reserve(count);
  // Start 1, factor 2 and count 4 give 1, 2, 4, 8. HistogramVec needs rising bounds, so a positive
  // start calls for a factor above 1.
  for (double b = start; bounds.size() < count; b *= factor) bounds.push_back(b);
  return bounds;
}

}  // namespace platform::prom
