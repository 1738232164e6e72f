// Prometheus client model: descriptors, constant samples, collectors and a
// registry that gathers them into sorted families. The encodings are in
// text_format.h and encoder.h, the HTTP exposition handler in exposition.h.
//
//   auto desc = platform::prom::NewDesc("queue_size", "Messages queued", {}, {});
//   class QueueCollector : public platform::prom::Collector {
//     void Describe(DescSink&) override {}            // unchecked collector
//     void Collect(MetricSink& sink) override {
//       sink.Send(platform::prom::MustNewConstMetric(desc, MetricType::kGauge, 42));
//     }
//   };
//   platform::prom::Registry registry;
//   registry.Register(std::make_shared<QueueCollector>());
//   platform::Result<std::vector<MetricFamily>> families = registry.Gather();
//
// Descriptors and samples are immutable values; Registry is thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/sync/mutex.h"

namespace platform::prom {

enum class MetricType { kCounter, kGauge, kUntyped, kHistogram };

using Labels = std::map<std::string, std::string>;

class Desc {
 public:
  const std::string& fq_name() const { return fq_name_; }
  const std::string& help() const { return help_; }
  const std::vector<std::string>& variable_labels() const { return variable_labels_; }
  const Labels& const_labels() const { return const_labels_; }
  // Set when the name or a label name is not valid.
  const platform::Error& error() const { return error_; }

 private:
  friend std::shared_ptr<const Desc> NewDesc(std::string, std::string, std::vector<std::string>,
                                             Labels);
  Desc() = default;
  std::string fq_name_;
  std::string help_;
  std::vector<std::string> variable_labels_;
  Labels const_labels_;
  platform::Error error_;
};

std::shared_ptr<const Desc> NewDesc(std::string fq_name, std::string help,
                                    std::vector<std::string> variable_labels, Labels const_labels);

// A classic histogram's observations: each bucket counts those at or below
// its upper bound (cumulative). The +Inf bucket is implied by `count`.
struct Histogram {
  std::map<double, std::uint64_t> buckets;  // upper bound -> cumulative count
  double sum = 0;
  std::uint64_t count = 0;
};

// One finished sample: no timestamp of its own.
struct Metric {
  std::shared_ptr<const Desc> desc;
  MetricType type = MetricType::kGauge;
  double value = 0;                       // unused for a histogram
  std::vector<std::string> label_values;  // in the order of the descriptor's variable labels
  std::optional<Histogram> histogram{};   // set exactly when `type` is kHistogram
};

// Fails when the descriptor carries an error or the label values do not fit.
platform::Result<Metric> NewConstMetric(std::shared_ptr<const Desc> desc, MetricType type,
                                        double value, std::vector<std::string> label_values = {});
// For descriptors known to be valid; aborts otherwise.
Metric MustNewConstMetric(std::shared_ptr<const Desc> desc, MetricType type, double value,
                          std::vector<std::string> label_values = {});

// A histogram sample. Fails like NewConstMetric, and when a bound is NaN, a
// cumulative count falls as the bound grows or exceeds `count`, a +Inf bucket
// differs from `count`, or the descriptor uses the label name "le".
platform::Result<Metric> NewConstHistogram(std::shared_ptr<const Desc> desc, std::uint64_t count,
                                           double sum, std::map<double, std::uint64_t> buckets,
                                           std::vector<std::string> label_values = {});

// Where a collector hands its samples to the gather; each gather has its own.
class MetricSink {
 public:
  virtual ~MetricSink() = default;
  virtual void Send(Metric metric) = 0;
};

class DescSink {
 public:
  virtual ~DescSink() = default;
  virtual void Send(std::shared_ptr<const Desc> desc) = 0;
};

// A collector that describes nothing is "unchecked": accepted without checks,
// and its samples are not compared with descriptors at gather time.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual void Describe(DescSink& sink) = 0;
  virtual void Collect(MetricSink& sink) = 0;
};

struct Sample {
  Labels labels;
  double value = 0;
  std::optional<Histogram> histogram{};  // set in a histogram family
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kGauge;
  std::vector<Sample> samples;
};

// Holds unchecked collectors; no default collectors, no pedantic checks.
// Thread-safe.
class Registry {
 public:
  // Fails on a null collector and on one that describes anything.
  platform::Error Register(std::shared_ptr<Collector> collector);
  // Families grouped by name, empty ones dropped, sorted by name in byte order;
  // samples within a family sorted by labels. Collectors run on the calling
  // thread, in registration order. Fails on an invalid or duplicate sample,
  // or on samples of one name that disagree on help or type.
  platform::Result<std::vector<MetricFamily>> Gather() const;

 private:
  mutable sync::Mutex mu_;  // never held while collecting
  std::vector<std::shared_ptr<Collector>> collectors_ GUARDED_BY(mu_);
};

}  // namespace platform::prom
