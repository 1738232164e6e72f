#include "metrics/postfix.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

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

namespace {

// "postfix", the queue word, then the measure (which may hold "_" itself).
struct NameParts {
  bool valid = false;
  std::string_view queue;
  std::string_view suffix;
};

NameParts SplitName(std::string_view name) {
  std::size_t first = name.find('_');
  std::size_t second = first == std::string_view::npos ? first : name.find('_', first + 1);
  if (second == std::string_view::npos) return {};
  return {true, name.substr(first + 1, second - first - 1), name.substr(second + 1)};
}

}  // namespace

void PostfixCollector::Collect(prom::MetricSink& sink) {
  CollectWith(sink, [this](std::string_view queue) { return GetQueueStats(queue); });
}

void PostfixCollector::CollectWith(
    prom::MetricSink& sink,
    const std::function<QueueStats(std::string_view queue)>& stats_of) const {
  NameParts parts = SplitName(fqname);
  if (!parts.valid) {
    platform::log::PrintLine(fmt::format("无效指标格式: {}", fqname));
    return;
  }
  if (fqname == kTimestampName) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(nowFunc().time_since_epoch());
    SendGauge(sink, Desc(), static_cast<double>(seconds.count()));
    return;
  }

  QueueStats stats = stats_of(parts.queue);
  if (stats.error) {
    platform::log::PrintLine(fmt::format("队列{}采集失败: {}", parts.queue, stats.error.message()));
    return;
  }
  if (parts.suffix == "count") {
    SendGauge(sink, Desc(), static_cast<double>(stats.count));
  } else if (parts.suffix == "size_bytes") {
    SendGauge(sink, Desc(), static_cast<double>(stats.size));
  } else {
    platform::log::PrintLine(fmt::format("未知指标类型: {}", parts.suffix));
  }
}

std::optional<std::string_view> PostfixCollector::QueueWord() const {
  NameParts parts = SplitName(fqname);
  if (!parts.valid || fqname == kTimestampName) return std::nullopt;
  return parts.queue;
}

std::string PostfixCollector::QueueDir(std::string_view queue) const {
  return JoinPath(PostfixQueuePath, queue);
}

QueueStats PostfixCollector::GetQueueStats(std::string_view queue) const {
  QueueStats stats;
  platform::Error entry_error;
  DirVisitor visit = [&stats, &entry_error](const DirEntry& entry) {
    if (entry_error || entry.IsDir()) return;
    platform::Result<FileInfo> info = entry.Info();
    if (!info.ok()) {
      // Removed since the listing: passed over. Any other failure would make
      // the figures silently wrong, so it fails the listing.
      if (!info.error().Is(std::make_error_code(std::errc::no_such_file_or_directory))) {
        entry_error = info.error();
      }
      return;
    }
    if (info.value().is_dir) return;
    ++stats.count;
    stats.size += info.value().size;
  };
  std::string dir = QueueDir(queue);
  platform::Error err = ReadDirFunc ? ReadDirFunc(dir, visit) : ReadDir(dir, visit);
  if (!err) err = entry_error;
  if (err) return {0, 0, platform::Error("error reading queue directory: " + err.message())};
  return stats;
}

PostfixCollectorSet::PostfixCollectorSet(std::vector<std::shared_ptr<PostfixCollector>> collectors)
    : collectors_(std::move(collectors)) {}

std::shared_ptr<const PostfixCollectorSet::Figures> PostfixCollectorSet::Scan() const {
  struct Job {
    const PostfixCollector* lister;
    std::string_view queue;
  };
  auto figures = std::make_shared<Figures>();
  std::vector<Job> jobs;
  for (const auto& c : collectors_) {
    std::optional<std::string_view> queue = c->QueueWord();
    if (!queue) continue;
    std::string dir = c->QueueDir(*queue);
    bool listed = std::any_of(figures->begin(), figures->end(),
                              [&dir](const Listing& l) { return l.dir == dir; });
    if (listed) continue;
    figures->push_back({std::move(dir), {}});
    jobs.push_back({c.get(), *queue});
  }
  RunBounded(jobs.size(), [&jobs, &figures](std::size_t i) {
    (*figures)[i].stats = jobs[i].lister->GetQueueStats(jobs[i].queue);
  });
  return figures;
}

void PostfixCollectorSet::Collect(prom::MetricSink& sink) {
  std::shared_ptr<const Figures> figures = shared_.Next([this] { return Scan(); });
  for (const auto& c : collectors_) {
    c->CollectWith(sink, [&c, &figures](std::string_view queue) {
      std::string dir = c->QueueDir(queue);
      for (const Listing& l : *figures) {
        if (l.dir == dir) return l.stats;
      }
      return c->GetQueueStats(queue);  // only if the collector changed since the scan
    });
  }
}

void RegisterCollectors() {
  std::vector<std::shared_ptr<PostfixCollector>> collectors;
  for (const TableRow& row : kMetricTable) {
    collectors.push_back(
        NewPostfixCollector(row.name, row.help, {}, std::string(kPostfixSpoolPath)));
  }
  exporter::collectorRegistry().Register(
      std::make_shared<PostfixCollectorSet>(std::move(collectors)));
}

}  // namespace mailgauge::metrics
