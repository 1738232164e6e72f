// The eleven Postfix queue gauges.
//
// Each collector works out from its own metric name what to measure:
// "postfix_<queue>_count" and "postfix_<queue>_size_bytes" list the queue
// directory under the spool root (no descent into subdirectories, links not
// followed); "postfix_collection_timestamp_seconds" reads the clock. They are
// registered as one PostfixCollectorSet, which lists each queue directory once
// per gather for all the gauges that need it. Nothing is kept between scrapes.
//
// Thread-safe: collectors are read-only once built, so concurrent scrapes
// share them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exporter/registry.h"
#include "metrics/metrics.h"
#include "platform/error/error.h"
#include "spool/background_scan.h"
#include "spool/dir_reader.h"
#include "spool/queue_scan.h"
#include "spool/queue_watch.h"
#include "spool/shared_scan.h"

namespace mailgauge::metrics {

inline constexpr std::string_view kPostfixSpoolPath = "/var/spool/postfix";

std::chrono::system_clock::time_point SystemNow();
// The clock of the timestamp gauge; tests may replace it before collecting.
inline std::chrono::system_clock::time_point (*nowFunc)() = &SystemNow;

class PostfixCollector final : public exporter::Metric {
 public:
  std::string PostfixQueuePath;
  spool::DirReader ReadDirFunc;  // unset: the operating system's listing
  std::shared_ptr<metrics::baseMetrics> baseMetrics;
  std::string fqname;

  // Lists its queue itself: a collector on its own.
  void Collect(platform::prom::MetricSink& sink) override;
  // The same, with the listing of the queue taken from `stats_of` (called at
  // most once, with the queue word).
  void CollectWith(platform::prom::MetricSink& sink,
                   const std::function<spool::QueueStats(std::string_view queue)>& stats_of) const;
  void Describe(platform::prom::DescSink& sink) const;
  const std::shared_ptr<const platform::prom::Desc>& Desc() const { return baseMetrics->Desc(); }

  // Counts the non-directory entries directly in the queue's directory and
  // sums their sizes. A listing that fails, even partway, yields 0, 0 and
  // "error reading queue directory: <reason>"; so does an entry whose status
  // cannot be read for any reason but its removal since the listing.
  spool::QueueStats GetQueueStats(std::string_view queue) const;

  // The queue this collector lists, if its name names one.
  std::optional<std::string_view> QueueWord() const;
  // Its queue's directory: the spool root joined with the queue word.
  std::string QueueDir(std::string_view queue) const;
};

// The registered face of a set of collectors. Each gather lists every queue
// directory they name once, for all of them, with the reader of the first
// collector that names it; the queues, and the files of a big one, are
// counted on the scan pool's threads once the spool holds more than a hundred
// or so files, and concurrent gathers share the next scan (SharedScan), so
// every reply still comes from listings that began after its request arrived. Samples
// and collection lines are each gather's own, in the collectors' order.
//
// The `queues:` section adds, from the same pass: extra queues walked through
// their hash subdirectories, listed with the first collector's reader; the
// age of the messages of every queue of queue files (all named ones but
// defer); messages per recipient domain of chosen queues, and deferred
// recipients per DSN status from a walk of defer/; another spool root for
// every queue. What those read from each queue file is remembered by a memo
// per directory (HeadMemo) within `memo_max_bytes`, so a file is read again
// only once it changes. With `watch`, a SpoolWatch keeps the listings from
// inotify events; where its table does not answer (not built yet, rebuilt,
// past the budget, its thread restarting), a listing with the memo stands in,
// and the memo is emptied once the table answers. Past the budget the tables
// come first: the memos are emptied once, and unused until the tables answer
// or prove not to fit without them. postfix_queue_watch_answering says which
// queues the tables served.
//
// With any of message_age, domains or defer_reasons on, a gather that carries
// a scrape deadline (exporter::CurrentScrapeDeadline) is answered by it: the
// full scan runs on a thread of its own (one at a time); when it cannot end
// in time, a plain listing gives the counts and sizes, and the insight comes
// from the last full scan that ended, with postfix_queue_insight_age_seconds
// saying how old it is (neither before the first has ended). Gathers without
// a deadline, or without those settings, are answered as before.
class PostfixCollectorSet final : public exporter::Metric {
 public:
  explicit PostfixCollectorSet(std::vector<std::shared_ptr<PostfixCollector>> collectors);

  // Before the first gather only.
  void Configure(const exporter::Config& config) override;
  void Collect(platform::prom::MetricSink& sink) override;

  const std::vector<std::shared_ptr<PostfixCollector>>& Collectors() const { return collectors_; }
  // Gathers waiting for a scan to begin or end; for observing a crowd in tests.
  int Waiting() const { return shared_.Waiting(); }
  // The last full scan for scrapes with a deadline that ended with figures
  // (the first is 1), 0 before; for tests.
  std::uint64_t InsightScansEnded() const;
  // Whether the memos are left unused for the tables to fit; for tests.
  bool MemosYield() const { return memos_yield_.load(std::memory_order_relaxed); }

 private:
  using Desc = std::shared_ptr<const platform::prom::Desc>;
  struct Listing {
    std::string dir;
    spool::QueueStats stats;
    bool reasons = false;      // the walk of defer/ for DSN statuses only
    spool::ArrivalTime now{};  // of the scan, for the ages of domains
    bool watched = false;      // from the watch's table
  };
  struct Figures {
    spool::ArrivalTime now{};  // when the scan began, if it reads heads
    std::vector<Listing> listings;
    // Per collector, in order: the spool root and the queue directory the
    // scan took it to name (empty when it names none), so that a gather does
    // not work them out again.
    std::vector<std::pair<std::string, std::string>> dirs;
  };
  // The families a queue gets from the section; null when not asked for.
  struct Insight {
    std::string queue;
    std::string dir;
    bool extra = false;
    Desc count, size, oldest, ages;
    Desc domain_messages, domain_oldest;
  };
  // With `insight`, everything the settings ask for; without, the counts and
  // sizes alone.
  std::shared_ptr<const Figures> Scan(bool insight) const;
  // The gather of a scrape that must end by `deadline`.
  void CollectBefore(platform::prom::MetricSink& sink,
                     std::chrono::steady_clock::time_point deadline);
  // Counts and sizes from `counts`, the rest from `insight` when there is
  // one; with `age`, how old `insight` is.
  void Send(platform::prom::MetricSink& sink, const Figures& counts, const Figures* insight,
            bool age) const;
  // `counts` gives the count and size, `listing` (when there is one) the rest.
  void CollectInsight(platform::prom::MetricSink& sink, const Insight& insight,
                      const Listing& counts, const Listing* listing) const;
  // The top_ keys of `counts` and "other"; with `oldest_desc`, their ages
  // from the least values (arrivals) as seen at `now`.
  void SendTop(platform::prom::MetricSink& sink, const spool::HeavyHitters& counts,
               const Desc& count_desc, const Desc& oldest_desc, spool::ArrivalTime now) const;

  std::vector<std::shared_ptr<PostfixCollector>> collectors_;
  std::vector<Insight> insights_;  // fixed by Configure
  std::size_t extra_queues_ = 0;   // the last ones of insights_
  bool message_age_ = false;
  std::size_t top_ = 0;   // domains or statuses named
  Desc by_status_;        // null unless defer_reasons
  Desc insight_age_;      // null unless a setting reads heads
  Desc watch_answering_;  // null unless watch
  Desc queue_readable_;   // null without the queues section
  std::string defer_dir_;
  std::string deferred_dir_;  // whose messages' delay logs count
  // The memo of the walk of `dir` (of defer/ for its statuses with `reasons`),
  // or null.
  spool::HeadMemo* MemoFor(const std::string& dir, bool reasons) const;

  std::unique_ptr<spool::MemoBudget> memo_budget_;  // fixed by Configure, as are the memos
  struct Memo {
    std::string dir;
    bool reasons = false;
    std::unique_ptr<spool::HeadMemo> memo;
  };
  std::vector<Memo> memos_;
  // With `watch`; after the budget, which its tables take from.
  std::unique_ptr<spool::SpoolWatch> watch_;
  // Fills `listing` from the watch's tables when they hold it (`fresh`: the
  // watch has the events so far); says whether it did. `name`: for the scan
  // whose queues the tables are built for, not the counts-only one.
  bool FromWatch(Listing& listing, const spool::DirReader* reader,
                 const spool::ScanOptions& options, bool fresh, bool name) const;
  // When a table did not fit the budget: the memos, which stand in for the
  // tables until they answer, make room once. In the full scan only, which
  // alone uses the memos.
  void MakeRoomForTheTables() const;
  mutable std::atomic<bool> memos_yield_{false};
  spool::SharedScan<Figures> shared_;
  // The plain listings of scrapes with a deadline, shared as full scans are.
  spool::SharedScan<Figures> listings_;
  // Files the last scan counted; before the first, as many as it takes to
  // spread the work.
  mutable std::atomic<std::int64_t> last_files_{std::numeric_limits<std::int64_t>::max()};
  // How long the last plain listing of a scrape with a deadline took; -1
  // before the first.
  std::atomic<std::int64_t> listing_took_ns_{-1};
  // Full scans for scrapes with a deadline; last, as it scans with the rest.
  std::unique_ptr<spool::BackgroundScan<Figures>> background_;
};

std::shared_ptr<PostfixCollector> NewPostfixCollector(std::string name, std::string help,
                                                      std::vector<std::string> labels,
                                                      std::string spool_path);

// Builds the eleven collectors in table order and registers them into
// collectorRegistry as one PostfixCollectorSet. Called once, before the
// command line is read.
void RegisterCollectors();

}  // namespace mailgauge::metrics
