#include "metrics/postfix.h"

#include <filesystem>

#include <fmt/format.h>

#include "platform/log/line_logger.h"

namespace mailgauge::metrics {
namespace prom = platform::prom;

namespace {

constexpr std::string_view kTimestampName = "postfix_collection_timestamp_seconds";

struct TableRow {
  const char* name;
  const char* help;
};

constexpr TableRow kMetricTable[] = {
    {"postfix_maildrop_count", "Number of messages in maildrop queue"},
    {"postfix_maildrop_size_bytes", "Total size of messages in maildrop queue (bytes)"},
    {"postfix_hold_count", "Number of messages in hold queue"},
    {"postfix_hold_size_bytes", "Total size of messages in hold queue (bytes)"},
    {"postfix_incoming_count", "Number of messages in incoming queue"},
    {"postfix_incoming_size_bytes", "Total size of messages in incoming queue (bytes)"},
    {"postfix_active_count", "Number of messages in active queue"},
    {"postfix_active_size_bytes", "Total size of messages in active queue (bytes)"},
    {"postfix_defer_count", "Number of messages in defer queue"},
    {"postfix_defer_size_bytes", "Total size of messages in defer queue (bytes)"},
    {"postfix_collection_timestamp_seconds", "Timestamp of last collection"},
};

// Joins with one "/" and cleans the result, without a trailing slash.
std::string JoinPath(std::string_view root, std::string_view element) {
  std::string joined =
      (std::filesystem::path(root) / std::filesystem::path(element)).lexically_normal().string();
  if (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

void SendGauge(prom::MetricSink& sink, const std::shared_ptr<const prom::Desc>& desc,
               double value) {
  sink.Send(prom::MustNewConstMetric(desc, prom::MetricType::kGauge, value));
}

}  // namespace

std::chrono::system_clock::time_point SystemNow() { return std::chrono::system_clock::now(); }

std::shared_ptr<PostfixCollector> NewPostfixCollector(std::string name, std::string help,
                                                      std::vector<std::string> labels,
                                                      std::string spool_path) {
  auto collector = std::make_shared<PostfixCollector>();
  collector->baseMetrics = std::make_shared<metrics::baseMetrics>(
      metrics::baseMetrics{prom::NewDesc(name, std::move(help), std::move(labels), {})});
  collector->PostfixQueuePath = std::move(spool_path);
  collector->fqname = std::move(name);
  return collector;
}

void PostfixCollector::Describe(prom::DescSink& sink) const { sink.Send(Desc()); }

void PostfixCollector::Collect(prom::MetricSink& sink) {
  // "postfix", the queue word, then the measure (which may hold "_" itself).
  std::string_view name = fqname;
  std::size_t first = name.find('_');
  std::size_t second = first == std::string_view::npos ? first : name.find('_', first + 1);
  if (second == std::string_view::npos) {
    platform::log::PrintLine(fmt::format("无效指标格式: {}", fqname));
    return;
  }
  std::string_view queue = name.substr(first + 1, second - first - 1);
  std::string_view suffix = name.substr(second + 1);

  if (name == kTimestampName) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(nowFunc().time_since_epoch());
    SendGauge(sink, Desc(), static_cast<double>(seconds.count()));
    return;
  }

  QueueStats stats = GetQueueStats(queue);
  if (stats.error) {
    platform::log::PrintLine(fmt::format("队列{}采集失败: {}", queue, stats.error.message()));
    return;
  }
  if (suffix == "count") {
    SendGauge(sink, Desc(), static_cast<double>(stats.count));
  } else if (suffix == "size_bytes") {
    SendGauge(sink, Desc(), static_cast<double>(stats.size));
  } else {
    platform::log::PrintLine(fmt::format("未知指标类型: {}", suffix));
  }
}

QueueStats PostfixCollector::GetQueueStats(std::string_view queue) const {
  QueueStats stats;
  DirVisitor visit = [&stats](const DirEntry& entry) {
    if (entry.IsDir()) return;
    platform::Result<FileInfo> info = entry.Info();
    if (!info.ok() || info.value().is_dir) return;  // gone since listed, or a directory
    ++stats.count;
    stats.size += info.value().size;
  };
  std::string dir = JoinPath(PostfixQueuePath, queue);
  platform::Error err = ReadDirFunc ? ReadDirFunc(dir, visit) : ReadDir(dir, visit);
  if (err) return {0, 0, platform::Error("error reading queue directory: " + err.message())};
  return stats;
}

void RegisterCollectors() {
  for (const TableRow& row : kMetricTable) {
    exporter::collectorRegistry().Register(
        NewPostfixCollector(row.name, row.help, {}, std::string(kPostfixSpoolPath)));
  }
}

}  // namespace mailgauge::metrics
