#include "metrics/queue_scan.h"

#include <system_error>

namespace mailgauge::metrics {
namespace {

bool Vanished(const platform::Error& err) {
  return err.Is(std::make_error_code(std::errc::no_such_file_or_directory));
}

class Walk {
 public:
  Walk(const DirReader* reader, const ScanOptions& options) : reader_(reader), options_(options) {
    if (options.ages) stats_.ages.emplace(options.now);
  }

  QueueStats Run(const std::string& dir) {
    platform::Error err = List(dir, 0);
    if (!err) err = entry_error_;
    if (err) return {0, 0, platform::Error("error reading queue directory: " + err.message()), {}};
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
        if (err && !Vanished(err)) entry_error_ = err;
      }
      return;
    }
    if (options_.descend && !fi.is_regular) return;
    ++stats_.count;
    stats_.size += fi.size;
    if (stats_.ages && fi.is_regular) {
      char head[kQueueFileHeadBytes];
      platform::Result<std::size_t> n = entry.ReadHead(head);
      if (!n.ok()) return;
      platform::Result<ArrivalTime> arrival = ParseArrivalTime({head, n.value()});
      if (arrival.ok()) stats_.ages->Add(arrival.value());
    }
  }

  const DirReader* reader_;
  const ScanOptions& options_;
  QueueStats stats_;
  platform::Error entry_error_;
};

}  // namespace

QueueStats ScanQueue(const DirReader* reader, const std::string& dir, const ScanOptions& options) {
  return Walk(reader, options).Run(dir);
}

}  // namespace mailgauge::metrics
