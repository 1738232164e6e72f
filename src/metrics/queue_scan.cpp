#include "metrics/queue_scan.h"

#include <memory>
#include <system_error>
#include <vector>

namespace mailgauge::metrics {
namespace {

// Gone from its name since the listing: removed, or replaced by a link or a
// file (a real directory is never entered through either).
bool Vanished(const platform::Error& err) {
  return err.Is(std::make_error_code(std::errc::no_such_file_or_directory));
}
bool NoLongerADirectory(const platform::Error& err) {
  return Vanished(err) || err.Is(std::make_error_code(std::errc::too_many_symbolic_link_levels)) ||
         err.Is(std::make_error_code(std::errc::not_a_directory));
}

// Enough for a few hundred entries per system call; on the heap, so a walk
// costs the calling thread's stack only a few hundred bytes at any depth.
constexpr std::size_t kListingBufferBytes = 32 * 1024;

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
    platform::Error err = reader_ ? ListThrough(dir, 0) : ListKernel(dir);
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
  // The operating system's listing, without recursion: one open directory
  // per level, each opened relative to the one above it.
  platform::Error ListKernel(const std::string& dir) {
    platform::Result<DirStream> root = DirStream::Open(dir);
    if (!root.ok()) return root.error();
    std::unique_ptr<char[]> buffer(new char[kListingBufferBytes]);
    std::vector<DirStream> levels;
    levels.reserve(kMaxHashDepth + 1);
    levels.push_back(std::move(root).value());
    while (!levels.empty() && !entry_error_) {
      DirStream& current = levels.back();
      int depth = static_cast<int>(levels.size()) - 1;
      std::optional<DirStream> child;
      platform::Result<bool> more =
          current.Read({buffer.get(), kListingBufferBytes}, [&](const DirEntry& entry) {
            if (!Visit(entry, depth)) return !entry_error_;
            platform::Result<DirStream> sub = current.OpenChild(entry.Name());
            if (!sub.ok()) {
              if (!NoLongerADirectory(sub.error())) entry_error_ = sub.error();
              return !entry_error_;
            }
            // Checked again on the open directory: the name may now be a
            // mount point.
            if (sub.value().device() != current.device()) return true;
            child.emplace(std::move(sub).value());
            return false;
          });
      if (!more.ok()) {
        // A subdirectory removed while listed reads as empty; any other
        // failure makes the figures wrong.
        return more.error();
      }
      if (child) {
        levels.push_back(std::move(*child));
      } else if (!more.value()) {
        levels.pop_back();
      }
    }
    return {};
  }

  // The injected reader, by path; its subdirectories one call deeper.
  platform::Error ListThrough(const std::string& dir, int depth) {
    return (*reader_)(dir, [this, &dir, depth](const DirEntry& entry) {
      if (!Visit(entry, depth)) return;
      platform::Error err = ListThrough(dir + "/" + std::string(entry.Name()), depth + 1);
      if (err && !NoLongerADirectory(err)) entry_error_ = err;
    });
  }

  // Counts `entry` of a directory `depth` levels below the queue directory,
  // or says that it is a subdirectory to walk.
  bool Visit(const DirEntry& entry, int depth) {
    if (entry_error_) return false;
    bool listed_dir = entry.IsDir();
    if (listed_dir && !options_.descend) return false;
    // The domains need a longer head than the ages; one read serves both.
    char age_head[kQueueFileHeadBytes];
    std::span<char> head;
    if (!listed_dir && insight_) {
      head = insight_->Buffer();
    } else if (!listed_dir && stats_.ages) {
      head = age_head;
    }
    platform::Result<FileHead> file = entry.InfoAndHead(head);
    if (!file.ok()) {
      // Removed since the listing: passed over. Any other failure would make
      // the figures silently wrong, so it fails the listing.
      if (!Vanished(file.error())) entry_error_ = file.error();
      return false;
    }
    const FileInfo& fi = file.value().info;
    if (fi.is_dir) return options_.descend && depth < kMaxHashDepth && !fi.other_filesystem;
    if (options_.descend && !fi.is_regular) return false;
    std::optional<std::string_view> head_read;
    if (file.value().bytes) head_read.emplace(head.data(), *file.value().bytes);
    CountFile(fi, head_read, head.size());
    return false;
  }

  // One queue file (or, without descent, any entry that is not a directory)
  // with its first bytes when they were read into a buffer of `room` bytes.
  void CountFile(const FileInfo& fi, std::optional<std::string_view> head, std::size_t room) {
    ++stats_.count;
    stats_.size += fi.size;
    if (!stats_.ages && !insight_) return;
    std::optional<ArrivalTime> arrival;
    if (head) {
      if (platform::Result<ArrivalTime> t = ParseArrivalTime(*head); t.ok()) arrival = t.value();
    }
    if (stats_.ages && arrival) stats_.ages->Add(*arrival);
    if (insight_ && fi.is_regular) {
      if (head) {
        insight_->File(*head, head->size() < room, arrival);
      } else {
        insight_->Unreadable();
      }
    }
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
