/*
 * Builds samples and hands them out only once CheckMetric has raised no error. The whole Metric is
 * assembled first, so the check sees the descriptor, label values and histogram together.
 * MustNewConstMetric goes through NewConstMetric and ends the process where that would return an
 * error.
 */
#include "platform/prom/prom.h"

#include <cstdio>
#include <cstdlib>

#include "platform/prom/validate.h"

namespace platform::prom {

platform::Result<Metric> NewConstMetric(std::shared_ptr<const Desc> desc, MetricType type,
                                        double value, std::vector<std::string> label_values) {
  Metric m{std::move(desc), type, value, std::move(label_values)};
  if (platform::Error err = CheckMetric(m)) return err;
  return m;
}

platform::Result<Metric> NewConstHistogram(std::shared_ptr<const Desc> desc, std::uint64_t count,
                                           double sum, std::map<double, std::uint64_t> buckets,
                                           std::vector<std::string> label_values) {
  // The value stays 0, and the histogram is set because the type is kHistogram, as Metric
  // requires.
  Metric m{std::move(desc), MetricType::kHistogram, 0, std::move(label_values),
           Histogram{std::move(buckets), sum, count}};
  if (platform::Error err = CheckMetric(m)) return err;
  return m;
}

Metric MustNewConstMetric(std::shared_ptr<const Desc> desc, MetricType type, double value,
                          std::vector<std::string> label_values) {
  platform::Result<Metric> m =
      NewConstMetric(std::move(desc), type, value, std::move(label_values));
  if (!m.ok()) {
    // Printed first, since abort itself would not tell which check failed.
    std::fprintf(stderr, "MustNewConstMetric: %s\n", m.error().message().c_str());
    std::abort();
  }
  return std::move(m).value();
}

}  // namespace platform::prom
