// The system's own collectors, presented to the Prometheus registry as one
// unchecked collector.
//
//   exporter::collectorRegistry().Register(std::make_shared<MyMetric>());
//   exporter::collectorRegistry().Configure(config);  // once the file is read
//   exporter::RegisterPrometheus(promRegistry);
//
// Thread-safe: a reader-writer lock guards the list; collection runs on a
// snapshot without the lock.
#pragma once

#include <memory>
#include <vector>

#include "exporter/config.h"
#include "platform/prom/prom.h"
#include "platform/sync/mutex.h"

namespace mailgauge::exporter {

// Anything whose Collect emits finished samples into the metric sink.
class Metric {
 public:
  virtual ~Metric() = default;
  virtual void Collect(platform::prom::MetricSink& sink) = 0;
  // Takes in the configuration once it is read, before the first gather.
  virtual void Configure(const Config& config) { (void)config; }
};

class Registry final : public platform::prom::Collector {
 public:
  void Register(std::shared_ptr<Metric> metric);
  // A snapshot: later registrations do not change it.
  std::vector<std::shared_ptr<Metric>> GetMetrics() const;
  // Hands `config` to each metric; during set-up, before any gather.
  void Configure(const Config& config);

  // Describes nothing, so the Prometheus registry files it as unchecked.
  void Describe(platform::prom::DescSink& sink) override;
  // Each metric in registration order, with the same sink.
  void Collect(platform::prom::MetricSink& sink) override;

 private:
  mutable platform::sync::SharedMutex mu;
  std::vector<std::shared_ptr<Metric>> metrics GUARDED_BY(mu);
};

// The one process-wide registry, empty until the collectors register.
Registry& collectorRegistry();

// Registers collectorRegistry into `registry`; a refusal is a programming
// error and ends the process.
void RegisterPrometheus(platform::prom::Registry& registry);

}  // namespace mailgauge::exporter
