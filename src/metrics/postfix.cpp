/*
 * Turns Postfix's queue directories into gauges and histograms. A collector splits its metric name
 * to learn which queue and which measure it serves, and the set gathers the listings that its
 * collectors and settings need into one Figures, which Send then turns into samples. Scan fills
 * each listing from the watch's table when that answers and by walking the directory otherwise. A
 * gather with a deadline may combine two Figures, fresh counts from a plain listing and the
 * insight of an earlier full scan. Configure, Scan and Send must agree on the order of listings,
 * because the extra queues are found by their position at the end.
 */
#include "metrics/postfix.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "exporter/scrape_deadline.h"
#include "platform/log/line_logger.h"

namespace mailgauge::metrics {
namespace prom = platform::prom;

namespace {

// Below this, a scan counts on the scrape's own thread.
constexpr std::int64_t kFilesToSpread = 128;

// This name also splits into a queue word ("collection") and a measure ("timestamp_seconds"), so
// it has to be compared as a whole before the parts are used; otherwise a directory "collection"
// would be listed.
constexpr std::string_view kTimestampName = "postfix_collection_timestamp_seconds";

// A listing beside a running full scan shares the disk and the CPUs with it,
// so it is given twice the time the last one took.
constexpr int kListingReserveFactor = 2;

struct TableRow {
  const char* name;
  const char* help;
};

// The name alone decides what a row measures: "postfix_hold_size_bytes" lists hold and sends the
// sum of sizes. Rows are sent in this order, and a new queue here is also a new directory to list
// at each gather.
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
  // The path is normalised as text, without looking at the disk, so links are not resolved. An
  // absolute `element` would replace `root`, as std::filesystem's "/" does.
  std::string joined =
      (std::filesystem::path(root) / std::filesystem::path(element)).lexically_normal().string();
  // An empty element gives "/var/spool/postfix/", which loses its slash here, so that directories
  // compared as strings have one spelling. The size check keeps the root "/" itself.
  if (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

// `labels` are the values for the label names `desc` was built with, in the same order.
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
  // `name` is passed as it is, not moved, because fqname takes it below.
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

// Cuts at the first two "_": in "postfix_maildrop_size_bytes" they stand at 7 and 16, which gives
// the queue "maildrop" and the suffix "size_bytes". Fewer than two make the name invalid. The
// first word is not compared with "postfix", and the queue word can be empty. The views point into
// the caller's string.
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

// Sends at most one sample. A bad name, a failed listing or an unknown suffix gives a log line and
// no sample, so a missing series can be told from an empty queue, which sends 0. The clock gauge
// returns before `stats_of` is called.
void PostfixCollector::CollectWith(
    prom::MetricSink& sink,
    const std::function<spool::QueueStats(std::string_view queue)>& stats_of) const {
  NameParts parts = SplitName(fqname);
  if (!parts.valid) {
    platform::log::PrintLine(fmt::format("无效指标格式: {}", fqname));
    return;
  }
  if (fqname == kTimestampName) {
    // The cast drops the fraction, so the gauge holds whole seconds.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(nowFunc().time_since_epoch());
    SendGauge(sink, Desc(), static_cast<double>(seconds.count()));
    return;
  }

  spool::QueueStats stats = stats_of(parts.queue);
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

// The view points into fqname, so it must not be kept past a change of that string.
std::optional<std::string_view> PostfixCollector::QueueWord() const {
  NameParts parts = SplitName(fqname);
  if (!parts.valid || fqname == kTimestampName) return std::nullopt;
  return parts.queue;
}

std::string PostfixCollector::QueueDir(std::string_view queue) const {
  return JoinPath(PostfixQueuePath, queue);
}

spool::QueueStats PostfixCollector::GetQueueStats(std::string_view queue) const {
  return spool::ScanQueue(ReadDirFunc ? &ReadDirFunc : nullptr, QueueDir(queue), {});
}

PostfixCollectorSet::PostfixCollectorSet(std::vector<std::shared_ptr<PostfixCollector>> collectors)
    : collectors_(std::move(collectors)) {}

// Works out once what every gather will need. A null descriptor means that a family was not asked
// for, and the scan and the sending both test these pointers instead of the settings. The spool
// root is set on the collectors first, since their QueueDir is read further down.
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
    deferred_dir_ = JoinPath(q.Spool(), "deferred");
  }
  // Describes the families of one queue. The named queues get no count or size here, as their own
  // collectors send those; `oldest` and `ages` are set together, so testing either one is enough.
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
    // An extra queue has a count, so it is kept whatever the other settings are. That makes the
    // last q.Extra.size() entries of insights_ exactly the extra queues, on which Send relies.
    if (in.count || in.oldest || in.domain_messages) insights_.push_back(std::move(in));
  };
  for (const auto& c : collectors_) {
    std::optional<std::string_view> queue = c->QueueWord();
    if (!queue) continue;
    std::string dir = c->QueueDir(*queue);
    // The count and the size collector of a queue name the same directory; only the first of them
    // adds an insight, or the families would be sent twice.
    bool seen = std::any_of(insights_.begin(), insights_.end(),
                            [&dir](const Insight& in) { return in.dir == dir; });
    if (!seen && !queue->empty()) add(std::string(*queue), dir, false);
  }
  // Added after the named queues, and to be kept so: Send finds the extra queues by counting from
  // the end.
  for (const std::string& extra : q.Extra) add(extra, JoinPath(q.Spool(), extra), true);
  extra_queues_ = q.Extra.size();
  background_.reset();  // its scan may be using the watch
  watch_.reset();
  insight_age_ = nullptr;
  if (q.MessageAge || q.DeferReasons || !q.Domains.Queues.empty()) {
    insight_age_ = prom::NewDesc(
        "postfix_queue_insight_age_seconds",
        "Seconds since the scan began that gave the message ages, domains and delay reasons of "
        "this reply; they lag the counts when that scan could not end before the scrape timeout",
        {}, {});
    // Goes through shared_, as gathers without a deadline do, so both kinds of gather can share
    // one full scan.
    background_ = std::make_unique<spool::BackgroundScan<Figures>>(
        [this] { return shared_.Next([this] { return Scan(true); }); });
  }
  // A queue that cannot be listed leaves the reply; an alert needs to know
  // it was meant to be there, extra queues included.
  queue_readable_ = nullptr;
  if (config.QueuesGiven) {
    queue_readable_ =
        prom::NewDesc("postfix_queue_readable",
                      "Whether the queue's directory could be listed for this reply (1) or not (0)",
                      {"queue"}, {});
  }
  // The old memos, like the old watch above, were built on the old budget, so they go before it is
  // replaced.
  memos_.clear();
  memo_budget_ = std::make_unique<spool::MemoBudget>(q.MemoMaxBytes);
  watch_answering_ = nullptr;
  if (q.Watch) {
    watch_ = std::make_unique<spool::SpoolWatch>(*memo_budget_, q.WatchReconcile);
    watch_answering_ = prom::NewDesc(
        "postfix_queue_watch_answering",
        "Whether the figures of the queue in this reply came from the watch's table (1) or from "
        "a listing that stood in for it (0)",
        {"queue"}, {});
  }
  // Without a budget for them there are no memos: MemoFor then gives null for every directory and
  // the scans run without one.
  if (q.MemoMaxBytes == 0) return;
  for (const Insight& in : insights_) {
    // Only ages and domains need something from the queue files themselves; a queue with just a
    // count and a size gets no memo.
    if (in.ages || in.domain_messages) {
      memos_.push_back({in.dir, false, std::make_unique<spool::HeadMemo>(*memo_budget_)});
    }
  }
  // Kept apart by the `reasons` flag, since defer can also have a memo for its recipient domains
  // under the same directory.
  if (by_status_)
    memos_.push_back({defer_dir_, true, std::make_unique<spool::HeadMemo>(*memo_budget_)});
}

// The memo stays owned by memos_; the pointer holds until the next Configure.
spool::HeadMemo* PostfixCollectorSet::MemoFor(const std::string& dir, bool reasons) const {
  for (const Memo& m : memos_) {
    if (m.dir == dir && m.reasons == reasons) return m.memo.get();
  }
  return nullptr;
}

// Builds listings and jobs side by side, so jobs[i] says how to fill listings[i]. The listings
// stand in a fixed order: the collectors' directories, then the walk of defer for statuses (full
// scans only), then the extra queues.
std::shared_ptr<const PostfixCollectorSet::Figures> PostfixCollectorSet::Scan(bool insight) const {
  struct Job {
    const spool::DirReader* reader;
    spool::ScanOptions options;
  };
  auto figures = std::make_shared<Figures>();
  std::vector<Listing>& listings = figures->listings;
  std::vector<Job> jobs;
  spool::ScanPool& pool = spool::ScanPool::Shared();
  spool::ScanOptions base;
  if (pool.helpers() > 0) base.pool = &pool;
  if (insight && (message_age_ || !insights_.empty())) {
    base.now = std::chrono::time_point_cast<std::chrono::microseconds>(nowFunc());
  }
  figures->now = base.now;
  auto ages_for = [this, insight](const std::string& dir) {
    return insight && std::any_of(insights_.begin(), insights_.end(),
                                  [&dir](const Insight& in) { return in.dir == dir && in.ages; });
  };
  auto domains_for = [this, insight](const std::string& dir) {
    return insight && std::any_of(insights_.begin(), insights_.end(), [&dir](const Insight& in) {
             return in.dir == dir && in.domain_messages;
           });
  };
  auto memo_for = [this, insight](const std::string& dir, bool reasons) {
    return insight ? MemoFor(dir, reasons) : nullptr;
  };
  for (const auto& c : collectors_) {
    std::optional<std::string_view> queue = c->QueueWord();
    // Added before the `continue`, also for the clock gauge, so that dirs[i] belongs to
    // collectors_[i] when Send reads it.
    figures->dirs.emplace_back(c->PostfixQueuePath, queue ? c->QueueDir(*queue) : "");
    if (!queue) continue;
    const std::string& dir = figures->dirs.back().second;
    // The size gauge of a queue finds the directory its count gauge has added, so the ten queue
    // gauges of the table lead to five listings.
    bool listed = std::any_of(listings.begin(), listings.end(),
                              [&dir](const Listing& l) { return l.dir == dir; });
    if (listed) continue;
    spool::ScanOptions options = base;
    options.ages = ages_for(dir);
    options.insight.domains = domains_for(dir);
    options.memo = memo_for(dir, false);
    listings.push_back({dir, {}, false, base.now});
    jobs.push_back({c->ReadDirFunc ? &c->ReadDirFunc : nullptr, options});
  }
  const spool::DirReader* first_reader = !collectors_.empty() && collectors_.front()->ReadDirFunc
                                             ? &collectors_.front()->ReadDirFunc
                                             : nullptr;
  // The extra queues' listings come last (see Collect).
  if (insight && by_status_) {
    spool::ScanOptions options = base;
    options.descend = true;
    options.insight.statuses = true;
    options.statuses_if_in = deferred_dir_;
    options.memo = MemoFor(defer_dir_, true);
    listings.push_back({defer_dir_, {}, true, base.now});
    jobs.push_back({first_reader, options});
  }
  // Follows the order of insights_ and merges nothing: each extra queue adds one listing, even
  // where its directory is already listed, or Send's positions would shift.
  for (const Insight& in : insights_) {
    if (!in.extra) continue;
    spool::ScanOptions options = base;
    options.descend = true;
    options.ages = insight && in.ages;
    options.insight.domains = insight && in.domain_messages;
    options.memo = memo_for(in.dir, false);
    listings.push_back({in.dir, {}, false, base.now});
    jobs.push_back({first_reader, options});
  }
  // Handing a few files to other threads costs more than counting them.
  bool spread = pool.helpers() > 0 && last_files_.load(std::memory_order_relaxed) > kFilesToSpread;
  spool::ScanPool::Batch batch(pool);
  // Without a watch this is false, which also keeps FromWatch from using a null pointer. A gather
  // without a deadline passes the largest time point.
  const bool fresh = watch_ && watch_->Sync(exporter::CurrentScrapeDeadline().value_or(
                                   std::chrono::steady_clock::time_point::max()));
  if (insight && watch_) MakeRoomForTheTables();
  bool all_watched = true;
  // The walk of defer/ for statuses last: the watch then finds deferred's
  // table, when there is one, to tell which delay logs count, and builds no
  // second one of its own.
  std::vector<std::size_t> order;
  // Only the order of work changes, not the positions in listings. With five named queues, the
  // statuses at 5 and one extra queue at 6, the order is 0, 1, 2, 3, 4, 6, 5.
  for (bool reasons : {false, true}) {
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      if (listings[i].reasons == reasons) order.push_back(i);
    }
  }
  for (std::size_t i : order) {
    listings[i].watched = FromWatch(listings[i], jobs[i].reader, jobs[i].options, fresh, insight);
    if (listings[i].watched) {
      // The table holds what the memo did.
      if (jobs[i].options.memo && jobs[i].options.memo->Entries() > 0) {
        jobs[i].options.memo->Clear();
      }
      continue;
    }
    all_watched = false;
    // While the memos yield, a listing that stands in for a table must not fill them again, or
    // they would take back the budget just freed.
    if (memos_yield_.load(std::memory_order_relaxed)) jobs[i].options.memo = nullptr;
    // `i` is copied because the loop moves on while a spread scan runs. Each scan writes to its
    // own listing, so they need no lock, but neither vector may grow before the batch has ended.
    auto scan = [&jobs, &listings, i] {
      Listing& l = listings[i];
      l.stats = spool::ScanQueue(jobs[i].reader, l.dir, jobs[i].options);
    };
    if (spread) {
      batch.Add(scan);
    } else {
      scan();
    }
  }
  // The scans refer to the local `jobs` and write the counts added up below, so nothing may go on
  // before they have ended.
  batch.Wait();
  // Every table answered, so the memos may be used again the next time one does not. A counts-only
  // scan says nothing about this, as it uses no memos.
  if (insight && all_watched) memos_yield_.store(false, std::memory_order_relaxed);
  std::int64_t files = 0;
  for (const Listing& l : listings) files += l.stats.count;
  // Relaxed order is enough: the number only chooses between spreading and counting here, and does
  // not change a result.
  last_files_.store(files, std::memory_order_relaxed);
  return figures;
}

// Does nothing unless a table went over the budget. The first time, the memos are emptied and the
// flag is set; if it happens again while the flag is set, the flag is cleared and the memos are
// used again.
void PostfixCollectorSet::MakeRoomForTheTables() const {
  if (!watch_->TakeOverBudget()) return;
  if (memos_yield_.load(std::memory_order_relaxed)) {
    // The tables did not fit without the memos either: the memos serve.
    memos_yield_.store(false, std::memory_order_relaxed);
    return;
  }
  // The memos stand in only until the tables answer, which they cannot
  // while the memos hold the budget: emptied, and unused until then.
  for (const Memo& m : memos_) m.memo->Clear();
  memos_yield_.store(true, std::memory_order_relaxed);
  // Asked for after the memos are emptied, so that the next try finds the space they held.
  watch_->ReconcileSoon();
}

// A collector with a reader of its own is never answered by the watch, since its listing need not
// match the directory on disk. On false, `listing` is unchanged and the caller scans it.
bool PostfixCollectorSet::FromWatch(Listing& listing, const spool::DirReader* reader,
                                    const spool::ScanOptions& options, bool fresh,
                                    bool name) const {
  if (!fresh || reader) return false;
  std::optional<spool::QueueStats> stats = watch_->Stats(listing.dir, options, name);
  if (!stats) return false;
  listing.stats = std::move(*stats);
  return true;
}

void PostfixCollectorSet::Collect(prom::MetricSink& sink) {
  if (exporter::ScrapeDeadline deadline = exporter::CurrentScrapeDeadline();
      deadline && background_) {
    CollectBefore(sink, *deadline);
    return;
  }
  // One scan gives both the counts and the insight, so no age of the insight is sent.
  std::shared_ptr<const Figures> figures = shared_.Next([this] { return Scan(true); });
  Send(sink, *figures, figures.get(), false);
}

std::uint64_t PostfixCollectorSet::InsightScansEnded() const {
  if (!background_) return 0;
  std::optional<spool::BackgroundScan<Figures>::Ended> latest = background_->Latest();
  return latest ? latest->generation : 0;
}

// Tries three replies in turn: the full scan alone if it ends early enough, a plain listing with
// the full scan if that still ends by the deadline, and a plain listing with the last insight
// there is.
void PostfixCollectorSet::CollectBefore(prom::MetricSink& sink,
                                        std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  // Requested before anything is waited for, so that the full scan can run beside the plain
  // listing.
  const std::uint64_t mine = background_->Request();
  // How long scans take, from the last that ended; before one has, nothing
  // says the full scan could end in time, so it is not waited for.
  const std::optional<spool::BackgroundScan<Figures>::Ended> before = background_->Latest();
  auto ends_by = [&](Clock::time_point until) {
    return before && background_->PredictedEnd(mine, before->took) <= until;
  };
  if (before) {
    std::int64_t listing_ns = listing_took_ns_.load(std::memory_order_relaxed);
    // Before the first plain listing has been timed, the time of the last full scan stands in for
    // it. With a listing of 0.5 s and a deadline 10 s away, the full scan is waited for during 9
    // s, which leaves 1 s to fall back on.
    Clock::duration listing = listing_ns >= 0 ? std::chrono::nanoseconds(listing_ns) : before->took;
    Clock::time_point until = deadline - kListingReserveFactor * listing;
    if (ends_by(until) && background_->WaitUntil(mine, until)) {
      std::optional<spool::BackgroundScan<Figures>::Ended> full = background_->Latest();
      // An older generation may have begun before this request, so its counts must not be used as
      // fresh ones.
      if (full && full->generation >= mine) {
        Send(sink, *full->result, full->result.get(), true);
        return;
      }
    }
  }
  const Clock::time_point listed = Clock::now();
  std::shared_ptr<const Figures> counts = listings_.Next([this] { return Scan(false); });
  // Measured around Next, so it includes any wait for a scan shared with other gathers, which the
  // reserve has to cover too.
  listing_took_ns_.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - listed).count(),
      std::memory_order_relaxed);
  // The counts are in hand now, so no reserve is kept and the wait may last until the deadline
  // itself.
  if (ends_by(deadline)) background_->WaitUntil(mine, deadline);
  std::optional<spool::BackgroundScan<Figures>::Ended> latest = background_->Latest();
  // `latest` shares ownership of the figures, which keeps the plain pointer valid during Send even
  // if a newer scan ends meanwhile.
  Send(sink, *counts, latest ? latest->result.get() : nullptr, true);
}

void PostfixCollectorSet::Send(prom::MetricSink& sink, const Figures& counts,
                               const Figures* insight, bool age) const {
  // Skips the walk for statuses, which has the same directory as the plain listing of defer but
  // was made with other options.
  auto listing = [](const Figures& figures, const std::string& dir) -> const Listing* {
    for (const Listing& l : figures.listings) {
      if (l.dir == dir && !l.reasons) return &l;
    }
    return nullptr;
  };
  for (std::size_t i = 0; i < collectors_.size(); ++i) {
    const std::shared_ptr<PostfixCollector>& c = collectors_[i];
    const std::pair<std::string, std::string>& scanned = counts.dirs[i];
    c->CollectWith(sink, [&](std::string_view queue) {
      // The directory worked out by the scan is reused while the spool root is unchanged.
      const Listing* l = listing(
          counts, c->PostfixQueuePath == scanned.first ? scanned.second : c->QueueDir(queue));
      // Only if the collector changed since the scan.
      return l ? l->stats : c->GetQueueStats(queue);
    });
  }
  // The extra queues' listings follow the others, in the same order.
  std::size_t extra_at = counts.listings.size() - extra_queues_;
  // Counted for each Figures on its own, because a counts-only scan has no walk for statuses. With
  // five named queues, that walk and two extra queues, the extras start at 6 of 8 in the full scan
  // but at 5 of 7 in the plain one.
  std::size_t insight_extra_at = insight ? insight->listings.size() - extra_queues_ : 0;
  for (const Insight& in : insights_) {
    const Listing* l = in.extra ? &counts.listings[extra_at++] : listing(counts, in.dir);
    const Listing* from = nullptr;
    if (insight)
      from = in.extra ? &insight->listings[insight_extra_at++] : listing(*insight, in.dir);
    if (l) CollectInsight(sink, in, *l, from);
  }
  if (queue_readable_) {
    for (const Listing& l : counts.listings) {
      if (l.reasons) continue;
      SendGauge(sink, queue_readable_, l.stats.error ? 0 : 1,
                {std::filesystem::path(l.dir).filename().string()});
    }
  }
  if (watch_answering_) {
    // A queue listed twice (defer, for its count and its statuses) answers
    // from the watch when both did.
    std::map<std::string, bool> answering;
    auto note = [&answering](const Listing& l) {
      std::string queue = std::filesystem::path(l.dir).filename().string();
      auto [it, fresh] = answering.try_emplace(queue, l.watched);
      // One listing that was not watched is enough for 0: defer counted from its table but walked
      // for its statuses sends 0.
      if (!fresh) it->second = it->second && l.watched;
    };
    for (const Listing& l : counts.listings) note(l);
    // The walk for statuses is only in a full scan. When `insight` is the same Figures as
    // `counts`, it is noted twice, which changes nothing.
    if (insight) {
      for (const Listing& l : insight->listings) {
        if (l.reasons) note(l);
      }
    }
    for (const auto& [queue, watched] : answering) {
      SendGauge(sink, watch_answering_, watched ? 1 : 0, {queue});
    }
  }
  // Before the first full scan has ended, a reply under a deadline stops here, with no statuses
  // and no age.
  if (!insight) return;
  for (const Listing& l : insight->listings) {
    if (l.reasons && !l.stats.error && l.stats.statuses) {
      SendTop(sink, *l.stats.statuses, by_status_, nullptr, {});
    }
  }
  if (age) {
    std::chrono::duration<double> since = nowFunc() - insight->now;
    // The wall clock can be set back between the scan and the reply; the age is then sent as 0,
    // not as a negative number.
    SendGauge(sink, insight_age_, std::max(0.0, since.count()));
  }
}

void PostfixCollectorSet::SendTop(prom::MetricSink& sink, const spool::HeavyHitters& counts,
                                  const Desc& count_desc, const Desc& oldest_desc,
                                  spool::ArrivalTime now) const {
  spool::HeavyHitters::Top top = counts.Summarize(top_);
  // No key reads "other": a domain that does is shown as "other.", and a
  // status is a DSN code or "unknown".
  auto age = [now](std::int64_t least) {
    // `least` is an arrival in microseconds since the epoch, and the smallest one belongs to the
    // oldest message: with `now` at 100 s and 40,000,000, the age is 60 s.
    return std::chrono::duration<double>(now - spool::ArrivalTime(std::chrono::microseconds(least)))
        .count();
  };
  for (const spool::HeavyHitters::Entry& e : top.named) {
    SendGauge(sink, count_desc, static_cast<double>(e.count), {e.key});
    // A key without a known arrival still sends its count, but no age.
    if (oldest_desc && e.least != spool::HeavyHitters::kNoValue) {
      SendGauge(sink, oldest_desc, age(e.least), {e.key});
    }
  }
  // Sent even when nothing is left over, with a count and an age of 0, so the "other" series does
  // not come and go.
  SendGauge(sink, count_desc, static_cast<double>(top.other), {std::string(spool::kOtherDomain)});
  if (oldest_desc) {
    double oldest = top.other_least == spool::HeavyHitters::kNoValue ? 0 : age(top.other_least);
    SendGauge(sink, oldest_desc, oldest, {std::string(spool::kOtherDomain)});
  }
}

void PostfixCollectorSet::CollectInsight(prom::MetricSink& sink, const Insight& in,
                                         const Listing& counts, const Listing* listing) const {
  // A queue that cannot be listed now sends none of its families, even if an earlier full scan has
  // insight for it.
  if (counts.stats.error) {
    // The five log their lines through their own collectors.
    if (in.extra) {
      // One line each for the count and the size, as a named queue logs one from each of its two
      // collectors.
      for (int family = 0; family < 2; ++family) {
        platform::log::PrintLine(
            fmt::format("队列{}采集失败: {}", in.queue, counts.stats.error.message()));
      }
    }
    return;
  }
  if (in.count) {
    SendGauge(sink, in.count, static_cast<double>(counts.stats.count));
    SendGauge(sink, in.size, static_cast<double>(counts.stats.size));
  }
  if (!listing || listing->stats.error) return;
  const spool::QueueStats& stats = listing->stats;
  if (in.domain_messages && stats.domains) {
    // Ages are taken at the time of the scan that read the arrivals, which can be earlier than
    // that of the counts.
    SendTop(sink, *stats.domains, in.domain_messages, in.domain_oldest, listing->now);
  }
  if (in.oldest && stats.ages) {
    SendGauge(sink, in.oldest, stats.ages->OldestAgeSeconds());
    prom::Histogram h = stats.ages->AsHistogram();
    platform::Result<prom::Metric> m =
        prom::NewConstHistogram(in.ages, h.count, h.sum, std::move(h.buckets));
    // A histogram that cannot be built is left out without a log line; the oldest age has been
    // sent by then.
    if (m.ok()) sink.Send(std::move(m).value());
  }
}

void RegisterCollectors() {
  std::vector<std::shared_ptr<PostfixCollector>> collectors;
  for (const TableRow& row : kMetricTable) {
    // Starts with the default spool root, which Configure replaces when the settings name another
    // one.
    collectors.push_back(
        NewPostfixCollector(row.name, row.help, {}, std::string(kPostfixSpoolPath)));
  }
  exporter::collectorRegistry().Register(
      std::make_shared<PostfixCollectorSet>(std::move(collectors)));
}

}  // namespace mailgauge::metrics
