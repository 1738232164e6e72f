#include "metrics/postfix.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "platform/log/line_logger.h"

namespace mailgauge::metrics {
namespace prom = platform::prom;

namespace {

// Below this, a scan counts on the scrape's own thread.
constexpr std::int64_t kFilesToSpread = 128;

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

void SendGauge(prom::MetricSink& sink, const std::shared_ptr<const prom::Desc>& desc, double value,
               std::vector<std::string> labels = {}) {
  sink.Send(prom::MustNewConstMetric(desc, prom::MetricType::kGauge, value, std::move(labels)));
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
  return ScanQueue(ReadDirFunc ? &ReadDirFunc : nullptr, QueueDir(queue), {});
}

PostfixCollectorSet::PostfixCollectorSet(std::vector<std::shared_ptr<PostfixCollector>> collectors)
    : collectors_(std::move(collectors)) {}

void PostfixCollectorSet::Configure(const exporter::Config& config) {
  const exporter::QueuesConfig& q = config.Queues;
  if (!q.SpoolDirectory.empty()) {
    for (const auto& c : collectors_) c->PostfixQueuePath = q.SpoolDirectory;
  }
  message_age_ = q.MessageAge;
  insights_.clear();
  auto desc = [](const std::string& name, const std::string& help) {
    return prom::NewDesc(name, help, {}, {});
  };
  top_ = static_cast<std::size_t>(q.Domains.Top);
  by_status_ = nullptr;
  if (q.DeferReasons) {
    by_status_ = prom::NewDesc("postfix_deferred_recipients_by_status",
                               "Deferred recipients per DSN status, from the delay logs in defer",
                               {"status"}, {});
    defer_dir_ = JoinPath(q.Spool(), "defer");
  }
  auto add = [&](const std::string& queue, const std::string& dir, bool extra) {
    Insight in{queue, dir, extra, {}, {}, {}, {}, {}, {}};
    const std::string prefix = "postfix_" + queue;
    if (std::find(q.Domains.Queues.begin(), q.Domains.Queues.end(), queue) !=
        q.Domains.Queues.end()) {
      in.domain_messages = prom::NewDesc(
          prefix + "_domain_messages",
          "Messages in " + queue + " queue per pending recipient domain", {"domain"}, {});
      in.domain_oldest = prom::NewDesc(
          prefix + "_domain_oldest_message_age_seconds",
          "Age of the oldest message in " + queue + " queue per pending recipient domain (seconds)",
          {"domain"}, {});
    }
    if (extra) {
      in.count = desc(prefix + "_count", "Number of messages in " + queue + " queue");
      in.size =
          desc(prefix + "_size_bytes", "Total size of messages in " + queue + " queue (bytes)");
    }
    // defer holds delay logs, not messages.
    if (q.MessageAge && queue != "defer") {
      in.oldest = desc(prefix + "_oldest_message_age_seconds",
                       "Age of the oldest message in " + queue + " queue (seconds)");
      in.ages = desc(prefix + "_message_age_seconds",
                     "Age of the messages in " + queue + " queue (seconds)");
    }
    if (in.count || in.oldest || in.domain_messages) insights_.push_back(std::move(in));
  };
  for (const auto& c : collectors_) {
    std::optional<std::string_view> queue = c->QueueWord();
    if (!queue) continue;
    std::string dir = c->QueueDir(*queue);
    bool seen = std::any_of(insights_.begin(), insights_.end(),
                            [&dir](const Insight& in) { return in.dir == dir; });
    if (!seen && !queue->empty()) add(std::string(*queue), dir, false);
  }
  for (const std::string& extra : q.Extra) add(extra, JoinPath(q.Spool(), extra), true);
  extra_queues_ = q.Extra.size();
  watch_.reset();
  memos_.clear();
  memo_budget_ = std::make_unique<MemoBudget>(q.MemoMaxBytes);
  if (q.Watch) watch_ = std::make_unique<SpoolWatch>(*memo_budget_, q.WatchReconcile);
  if (q.MemoMaxBytes == 0) return;
  for (const Insight& in : insights_) {
    if (in.ages || in.domain_messages) {
      memos_.push_back({in.dir, false, std::make_unique<HeadMemo>(*memo_budget_)});
    }
  }
  if (by_status_) memos_.push_back({defer_dir_, true, std::make_unique<HeadMemo>(*memo_budget_)});
}

HeadMemo* PostfixCollectorSet::MemoFor(const std::string& dir, bool reasons) const {
  for (const Memo& m : memos_) {
    if (m.dir == dir && m.reasons == reasons) return m.memo.get();
  }
  return nullptr;
}

std::shared_ptr<const PostfixCollectorSet::Figures> PostfixCollectorSet::Scan() const {
  struct Job {
    const DirReader* reader;
    ScanOptions options;
  };
  auto figures = std::make_shared<Figures>();
  std::vector<Listing>& listings = figures->listings;
  std::vector<Job> jobs;
  ScanPool& pool = ScanPool::Shared();
  ScanOptions base;
  if (pool.helpers() > 0) base.pool = &pool;
  if (message_age_ || !insights_.empty()) {
    base.now = std::chrono::time_point_cast<std::chrono::microseconds>(nowFunc());
  }
  auto ages_for = [this](const std::string& dir) {
    return std::any_of(insights_.begin(), insights_.end(),
                       [&dir](const Insight& in) { return in.dir == dir && in.ages; });
  };
  auto domains_for = [this](const std::string& dir) {
    return std::any_of(insights_.begin(), insights_.end(),
                       [&dir](const Insight& in) { return in.dir == dir && in.domain_messages; });
  };
  for (const auto& c : collectors_) {
    std::optional<std::string_view> queue = c->QueueWord();
    figures->dirs.emplace_back(c->PostfixQueuePath, queue ? c->QueueDir(*queue) : "");
    if (!queue) continue;
    const std::string& dir = figures->dirs.back().second;
    bool listed = std::any_of(listings.begin(), listings.end(),
                              [&dir](const Listing& l) { return l.dir == dir; });
    if (listed) continue;
    ScanOptions options = base;
    options.ages = ages_for(dir);
    options.insight.domains = domains_for(dir);
    options.memo = MemoFor(dir, false);
    listings.push_back({dir, {}, false, base.now});
    jobs.push_back({c->ReadDirFunc ? &c->ReadDirFunc : nullptr, options});
  }
  const DirReader* first_reader = !collectors_.empty() && collectors_.front()->ReadDirFunc
                                      ? &collectors_.front()->ReadDirFunc
                                      : nullptr;
  // The extra queues' listings come last (see Collect).
  if (by_status_) {
    ScanOptions options = base;
    options.descend = true;
    options.insight.statuses = true;
    options.memo = MemoFor(defer_dir_, true);
    listings.push_back({defer_dir_, {}, true, base.now});
    jobs.push_back({first_reader, options});
  }
  for (const Insight& in : insights_) {
    if (!in.extra) continue;
    ScanOptions options = base;
    options.descend = true;
    options.ages = static_cast<bool>(in.ages);
    options.insight.domains = static_cast<bool>(in.domain_messages);
    options.memo = MemoFor(in.dir, false);
    listings.push_back({in.dir, {}, false, base.now});
    jobs.push_back({first_reader, options});
  }
  // Handing a few files to other threads costs more than counting them.
  bool spread = pool.helpers() > 0 && last_files_.load(std::memory_order_relaxed) > kFilesToSpread;
  ScanPool::Batch batch(pool);
  const bool fresh = watch_ && watch_->Sync();
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (FromWatch(listings[i], jobs[i].reader, jobs[i].options, fresh)) continue;
    auto scan = [&jobs, &listings, i] {
      Listing& l = listings[i];
      l.stats = ScanQueue(jobs[i].reader, l.dir, jobs[i].options);
    };
    if (spread) {
      batch.Add(scan);
    } else {
      scan();
    }
  }
  batch.Wait();
  std::int64_t files = 0;
  for (const Listing& l : listings) files += l.stats.count;
  last_files_.store(files, std::memory_order_relaxed);
  return figures;
}

bool PostfixCollectorSet::FromWatch(Listing& listing, const DirReader* reader,
                                    const ScanOptions& options, bool fresh) const {
  if (!fresh || reader) return false;
  std::optional<QueueStats> stats = watch_->Stats(listing.dir, options);
  if (!stats) return false;
  listing.stats = std::move(*stats);
  return true;
}

void PostfixCollectorSet::Collect(prom::MetricSink& sink) {
  std::shared_ptr<const Figures> figures = shared_.Next([this] { return Scan(); });
  const std::vector<Listing>& listings = figures->listings;
  auto listing = [&listings](const std::string& dir) -> const Listing* {
    for (const Listing& l : listings) {
      if (l.dir == dir && !l.reasons) return &l;
    }
    return nullptr;
  };
  auto find = [&listing](const std::string& dir) -> const QueueStats* {
    const Listing* l = listing(dir);
    return l ? &l->stats : nullptr;
  };
  for (std::size_t i = 0; i < collectors_.size(); ++i) {
    const std::shared_ptr<PostfixCollector>& c = collectors_[i];
    const std::pair<std::string, std::string>& scanned = figures->dirs[i];
    c->CollectWith(sink, [&c, &find, &scanned](std::string_view queue) {
      const QueueStats* stats =
          c->PostfixQueuePath == scanned.first ? find(scanned.second) : find(c->QueueDir(queue));
      // Only if the collector changed since the scan.
      return stats ? *stats : c->GetQueueStats(queue);
    });
  }
  // The extra queues' listings follow the others, in the same order.
  std::size_t extra_at = listings.size() - extra_queues_;
  for (const Insight& in : insights_) {
    const Listing* l = in.extra ? &listings[extra_at++] : listing(in.dir);
    if (l) CollectInsight(sink, in, *l);
  }
  for (const Listing& l : listings) {
    if (l.reasons && !l.stats.error && l.stats.statuses) {
      SendTop(sink, *l.stats.statuses, by_status_, nullptr, {});
    }
  }
}

void PostfixCollectorSet::SendTop(prom::MetricSink& sink, const HeavyHitters& counts,
                                  const Desc& count_desc, const Desc& oldest_desc,
                                  ArrivalTime now) const {
  HeavyHitters::Top top = counts.Summarize(top_);
  // No key reads "other": a domain that does is shown as "other.", and a
  // status is a DSN code or "unknown".
  auto age = [now](std::int64_t least) {
    return std::chrono::duration<double>(now - ArrivalTime(std::chrono::microseconds(least)))
        .count();
  };
  for (const HeavyHitters::Entry& e : top.named) {
    SendGauge(sink, count_desc, static_cast<double>(e.count), {e.key});
    if (oldest_desc && e.least != HeavyHitters::kNoValue) {
      SendGauge(sink, oldest_desc, age(e.least), {e.key});
    }
  }
  SendGauge(sink, count_desc, static_cast<double>(top.other), {std::string(kOtherDomain)});
  if (oldest_desc) {
    double oldest = top.other_least == HeavyHitters::kNoValue ? 0 : age(top.other_least);
    SendGauge(sink, oldest_desc, oldest, {std::string(kOtherDomain)});
  }
}

void PostfixCollectorSet::CollectInsight(prom::MetricSink& sink, const Insight& in,
                                         const Listing& listing) const {
  const QueueStats& stats = listing.stats;
  if (stats.error) {
    // The five log their lines through their own collectors.
    if (in.extra) {
      for (int family = 0; family < 2; ++family) {
        platform::log::PrintLine(
            fmt::format("队列{}采集失败: {}", in.queue, stats.error.message()));
      }
    }
    return;
  }
  if (in.count) {
    SendGauge(sink, in.count, static_cast<double>(stats.count));
    SendGauge(sink, in.size, static_cast<double>(stats.size));
  }
  if (in.domain_messages && stats.domains) {
    SendTop(sink, *stats.domains, in.domain_messages, in.domain_oldest, listing.now);
  }
  if (in.oldest && stats.ages) {
    SendGauge(sink, in.oldest, stats.ages->OldestAgeSeconds());
    prom::Histogram h = stats.ages->AsHistogram();
    platform::Result<prom::Metric> m =
        prom::NewConstHistogram(in.ages, h.count, h.sum, std::move(h.buckets));
    if (m.ok()) sink.Send(std::move(m).value());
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
