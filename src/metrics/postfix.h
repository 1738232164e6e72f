// The eleven Postfix queue gauges.
//
// Each collector works out from its own metric name what to measure:
// "postfix_<queue>_count" and "postfix_<queue>_size_bytes" list the queue
// directory under the spool root (no descent into subdirectories, links not
// followed); "postfix_collection_timestamp_seconds" reads the clock. Nothing
// is cached between scrapes.
//
// Thread-safe: collectors are read-only once built, so concurrent scrapes
// share them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "exporter/registry.h"
#include "metrics/dir_reader.h"
#include "metrics/metrics.h"
#include "platform/error/error.h"

namespace mailgauge::metrics {

inline constexpr std::string_view kPostfixSpoolPath = "/var/spool/postfix";

std::chrono::system_clock::time_point SystemNow();
// The clock of the timestamp gauge; tests may replace it before collecting.
inline std::chrono::system_clock::time_point (*nowFunc)() = &SystemNow;

struct QueueStats {
  std::int64_t count = 0;
  std::int64_t size = 0;
  platform::Error error;
};

class PostfixCollector final : public exporter::Metric {
 public:
  std::string PostfixQueuePath;
  DirReader ReadDirFunc;  // unset: the operating system's listing
  std::shared_ptr<metrics::baseMetrics> baseMetrics;
  std::string fqname;

  void Collect(platform::prom::MetricSink& sink) override;
  void Describe(platform::prom::DescSink& sink) const;
  const std::shared_ptr<const platform::prom::Desc>& Desc() const { return baseMetrics->Desc(); }

  // Counts the non-directory entries directly in the queue's directory and
  // sums their sizes. A listing that fails, even partway, yields 0, 0 and
  // "error reading queue directory: <reason>".
  QueueStats GetQueueStats(std::string_view queue) const;
};

std::shared_ptr<PostfixCollector> NewPostfixCollector(std::string name, std::string help,
                                                      std::vector<std::string> labels,
                                                      std::string spool_path);

// Builds the eleven collectors and registers them into collectorRegistry, in
// table order. Called once, before the command line is read.
void RegisterCollectors();

}  // namespace mailgauge::metrics
