/*
 * Keeps a locked list of metrics and passes configuration and collection on to them, each pass
 * working on a copy of the list. Metrics registered during a pass are first reached by the next
 * one.
 */
#include "exporter/registry.h"

#include <cstdlib>

#include <fmt/format.h>

namespace mailgauge::exporter {

void Registry::Register(std::shared_ptr<Metric> metric) {
  platform::sync::WriterLock lock(mu);
  metrics.push_back(std::move(metric));
}

std::vector<std::shared_ptr<Metric>> Registry::GetMetrics() const {
  platform::sync::ReaderLock lock(mu);
  return metrics;
}

// The lock is released before the first call, so a metric may register another from here without
// deadlock; the copied pointers keep the metrics alive meanwhile.
void Registry::Configure(const Config& config) {
  for (const std::shared_ptr<Metric>& metric : GetMetrics()) metric->Configure(config);
}

void Registry::Describe(platform::prom::DescSink& /*sink*/) {}

void Registry::Collect(platform::prom::MetricSink& sink) {
  for (const std::shared_ptr<Metric>& metric : GetMetrics()) metric->Collect(sink);
}

Registry& collectorRegistry() {
  static Registry registry;
  return registry;
}

void RegisterPrometheus(platform::prom::Registry& registry) {
  // Not owned: the process-wide registry outlives every Prometheus registry.
  std::shared_ptr<platform::prom::Collector> collector(std::shared_ptr<void>(),
                                                       &collectorRegistry());
  if (platform::Error err = registry.Register(collector)) {
    fmt::print(stderr, "registering the collector registry: {}\n", err.message());
    std::abort();
  }
}

}  // namespace mailgauge::exporter
