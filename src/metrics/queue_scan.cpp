/*
 * Counts the files in a queue directory and adds up their sizes and, where the options ask for it,
 * also gathers arrival ages and figures by domain and status. Run lists the directory and Visit
 * handles each entry, going back to List for a subdirectory, so the two recurse together over one
 * shared set of figures. A failure inside the visitor has no return path, so it is kept in
 * entry_error_ until Run turns it into a result holding only the error.
 */
#include "metrics/queue_scan.h"

#include <system_error>

namespace mailgauge::metrics {
namespace {

bool Vanished(const platform::Error& err) {
  return err.Is(std::make_error_code(std::errc::no_such_file_or_directory));
}

// Good for one Run, which moves the figures out. The options are held by reference and must
// outlive the walk.
class Walk {
 public:
  Walk(const DirReader* reader, const ScanOptions& options) : reader_(reader), options_(options) {
    if (options.ages) stats_.ages.emplace(options.now);
    if (options.insight.domains || options.insight.statuses) {
      InsightOptions io = options.insight;
      io.now = options.now;
      insight_.emplace(io);
    }
  }

  QueueStats Run(const std::string& dir) {
    platform::Error err = List(dir, 0);
    if (!err) err = entry_error_;
    if (err) {
      return {0, 0, platform::Error("error reading queue directory: " + err.message()), {}, {}, {}};
    }
    if (insight_) {
      stats_.domains = insight_->Domains();
      stats_.statuses = insight_->Statuses();
    }
    return std::move(stats_);
  }

 private:
  platform::Error List(const std::string& dir, int depth) {
    DirVisitor visit = [this, &dir, depth](const DirEntry& entry) { Visit(dir, depth, entry); };
    if (reader_) return (*reader_)(dir, visit);
    // Below the queue directory a link is never followed, even one that
    // replaced a subdirectory since it was seen.
    return ReadDir(dir, visit, depth > 0);
  }

  void Visit(const std::string& dir, int depth, const DirEntry& entry) {
    // Visit cannot stop a listing, so after a failure the entries still to come are passed over
    // here.
    if (entry_error_) return;
    if (entry.IsDir() && !options_.descend) return;
    platform::Result<FileInfo> info = entry.Info();
    if (!info.ok()) {
      // Removed since the listing: passed over. Any other failure would make
      // the figures silently wrong, so it fails the listing.
      if (!Vanished(info.error())) entry_error_ = info.error();
      return;
    }
    const FileInfo& fi = info.value();
    if (fi.is_dir) {
      if (options_.descend && depth < kMaxHashDepth && !fi.other_filesystem) {
        std::string sub = dir + "/" + std::string(entry.Name());
        platform::Error err = List(sub, depth + 1);
        // A subdirectory gone before it could be listed is passed over like a vanished file.
        if (err && !Vanished(err)) entry_error_ = err;
      }
      return;
    }
    // A descending walk counts regular files only; a flat one counts whatever is not a directory.
    if (options_.descend && !fi.is_regular) return;
    ++stats_.count;
    stats_.size += fi.size;
    // ReadInsight adds the age itself, so the other branch runs only without insight and no age is
    // added twice.
    if (insight_ && fi.is_regular) {
      ReadInsight(entry);
    } else if (stats_.ages && fi.is_regular) {
      char head[kQueueFileHeadBytes];
      platform::Result<std::size_t> n = entry.ReadHead(head);
      if (!n.ok()) return;
      platform::Result<ArrivalTime> arrival = ParseArrivalTime({head, n.value()});
      if (arrival.ok()) stats_.ages->Add(arrival.value());
    }
  }

  // The same one read of the head serves the ages too.
  void ReadInsight(const DirEntry& entry) {
    std::span<char> buf = insight_->Buffer();
    platform::Result<std::size_t> n = entry.ReadHead(buf);
    if (!n.ok()) {
      insight_->Unreadable();
      return;
    }
    std::string_view head(buf.data(), n.value());
    std::optional<ArrivalTime> arrival;
    if (platform::Result<ArrivalTime> t = ParseArrivalTime(head); t.ok()) arrival = t.value();
    if (stats_.ages && arrival) stats_.ages->Add(*arrival);
    // The second argument is true when the read did not fill the buffer.
    insight_->File(head, n.value() < buf.size(), arrival);
  }

  const DirReader* reader_;
  const ScanOptions& options_;
  QueueStats stats_;
  std::optional<HeadInsight> insight_;
  platform::Error entry_error_;
};

}  // namespace

QueueStats ScanQueue(const DirReader* reader, const std::string& dir, const ScanOptions& options) {
  return Walk(reader, options).Run(dir);
}

}  // namespace mailgauge::metrics
