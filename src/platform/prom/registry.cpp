/*
 * Collects metric samples from registered collectors and turns them into checked, sorted families.
 * Gather copies the collector list under the lock, then runs each collector without it, with a
 * Gatherer as the sink. A bad sample or a std::exception from a collector is noted as a message
 * and the pass goes on. Finish then sorts, looks for duplicates and returns either all the
 * families or one error joining the messages, not a partial result.
 */
#include "platform/prom/prom.h"

#include <algorithm>
#include <exception>
#include <string_view>

#include <fmt/format.h>

#include "platform/prom/text_format.h"
#include "platform/prom/validate.h"

namespace platform::prom {
namespace {

class CountingDescSink final : public DescSink {
 public:
  void Send(std::shared_ptr<const Desc>) override { ++count; }
  std::size_t count = 0;
};

// Receives the samples of one gather and files them into families.
class Gatherer final : public MetricSink {
 public:
  // The check comes before the family lookup, so a rejected sample leaves no empty family behind.
  void Send(Metric m) override {
    if (platform::Error err = CheckMetric(m)) {
      errors_.push_back(fmt::format("collected metric is invalid: {}", err.message()));
      return;
    }
    const Desc& d = *m.desc;
    // The first sample of a name fixes help and type for this gather: after a gauge "x", a counter
    // "x" is noted as an error and dropped.
    auto [it, fresh] = families_.try_emplace(d.fq_name());
    MetricFamily& f = it->second;
    if (fresh) {
      f.name = d.fq_name();
      f.help = d.help();
      f.type = m.type;
    } else if (f.help != d.help() || f.type != m.type) {
      errors_.push_back(fmt::format(
          "collected metric {:?} disagrees with an earlier sample of that name on help or type",
          d.fq_name()));
      return;
    }
    Sample& s = f.samples.emplace_back();
    s.value = m.value;
    s.histogram = std::move(m.histogram);
    s.labels = d.const_labels();
    // CheckMetric has matched the two counts, so i is in range for both lists.
    for (std::size_t i = 0; i < m.label_values.size(); ++i) {
      s.labels.emplace(d.variable_labels()[i], std::move(m.label_values[i]));
    }
  }

  void RecordError(std::string message) { errors_.push_back(std::move(message)); }

  // Moves the families out, so call it once, after the last Send or RecordError.
  platform::Result<std::vector<MetricFamily>> Finish() {
    std::vector<MetricFamily> out;
    out.reserve(families_.size());
    for (auto& [name, family] : families_) {
      auto by_labels = [](const Sample& a, const Sample& b) { return a.labels < b.labels; };
      // Sorting puts equal label sets side by side, which adjacent_find below depends on.
      std::stable_sort(family.samples.begin(), family.samples.end(), by_labels);
      auto dup =
          std::adjacent_find(family.samples.begin(), family.samples.end(),
                             [](const Sample& a, const Sample& b) { return a.labels == b.labels; });
      // One message per family at most: with label sets a, a, b, b only a is named.
      if (dup != family.samples.end()) {
        std::string series;
        AppendSeries(series, name, dup->labels);
        errors_.push_back(fmt::format(
            "collected metric {} was collected before with the same name and label values",
            series));
      }
      out.push_back(std::move(family));
    }
    if (errors_.empty()) return out;
    std::string text = fmt::format("{} error(s) occurred:", errors_.size());
    for (const std::string& e : errors_) text += "\n* " + e;
    return platform::Error(std::move(text));
  }

 private:
  // Ordered by name in byte order; a family exists only once a sample came.
  std::map<std::string, MetricFamily, std::less<>> families_;
  std::vector<std::string> errors_;
};

}  // namespace

platform::Error Registry::Register(std::shared_ptr<Collector> collector) {
  if (!collector) return platform::Error("cannot register a null collector");
  CountingDescSink sink;
  try {
    // Describe runs before mu_ is taken, so collector code does not run under the registry's lock.
    collector->Describe(sink);
  } catch (const std::exception& e) {
    return platform::Error(fmt::format("collector failed to describe itself: {}", e.what()));
  }
  // Checking samples against descriptors is not implemented, so a collector
  // that expects it is refused rather than silently left unchecked.
  if (sink.count != 0) {
    return platform::Error("collector describes metrics; only unchecked collectors are supported");
  }
  sync::MutexLock lock(mu_);
  collectors_.push_back(std::move(collector));
  return {};
}

platform::Result<std::vector<MetricFamily>> Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> snapshot;
  {
    sync::MutexLock lock(mu_);
    // The copied pointers keep the collectors alive during the pass; one registered meanwhile is
    // first seen by the next Gather.
    snapshot = collectors_;
  }
  Gatherer gatherer;
  for (const std::shared_ptr<Collector>& c : snapshot) {
    try {
      c->Collect(gatherer);
    } catch (const std::exception& ex) {
      // Samples sent before the throw stay filed, but this message makes Finish return an error.
      gatherer.RecordError(fmt::format("collector failed: {}", ex.what()));
    }
  }
  return gatherer.Finish();
}

}  // namespace platform::prom
