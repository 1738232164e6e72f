#include "spool/queue_scan.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/error/unique_fd.h"
#include "platform/sync/mutex.h"
#include "spool/outcome_tally.h"

namespace mailgauge::spool {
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
// A walk counts this many entries itself before it hands any out: below it,
// handing out costs more than it saves.
constexpr std::size_t kEntriesBeforeSplit = 1024;

// Whether a walk reads heads for domains or statuses.
bool WantsInsight(const ScanOptions& options) {
  return options.insight.domains || options.insight.statuses;
}

// The count, size, ages and insight of the files of a walk, or of a part of
// it.
class Counter {
 public:
  // `root`: the directory walked.
  Counter(const ScanOptions& options, std::string_view root)
      : options_(options),
        root_(root),
        insight_wanted_(WantsInsight(options)),
        // The memo keeps one kind of key per file.
        memo_(options.insight.domains && options.insight.statuses ? nullptr : options.memo) {
    if (options.ages) ages_.emplace(options.now);
    // The domains need a longer head than the ages; one read serves both.
    if (insight_wanted_) {
      head_.resize(HeadInsight::kHeadBytes);
    } else if (options.ages) {
      head_.resize(kQueueFileHeadBytes);
    }
  }

  // Counts `entry` of a directory `depth` levels below the queue directory,
  // or says that it is a subdirectory to walk.
  bool Visit(const DirEntry& entry, int depth) {
    if (error_) return false;
    bool listed_dir = entry.IsDir();
    if (listed_dir && !options_.descend) return false;
    std::span<char> head;
    if (!listed_dir) head = head_;
    HeadMemo* memo = head.empty() ? nullptr : memo_;
    // With a memo that may know the file, the status first: an unchanged
    // file is not opened. Else one open serves the status and the head.
    bool stat_first = memo && memo->MayKnow();
    platform::Result<FileHead> file = entry.InfoAndHead(stat_first ? std::span<char>() : head);
    if (!file.ok()) {
      // Removed since the listing: passed over. Any other failure would make
      // the figures silently wrong, so it fails the listing.
      if (!Vanished(file.error())) error_ = file.error();
      return false;
    }
    const FileInfo& fi = file.value().info;
    if (fi.is_dir) return options_.descend && depth < kMaxHashDepth && !fi.other_filesystem;
    if (options_.descend && !fi.is_regular) return false;
    tally_ = insight_wanted_ && fi.is_regular && StatusesCount(entry);
    if (stat_first && fi.is_regular) {
      std::optional<HeadMemo::Head> known = memo->Find(fi);
      if (known && (!insight_wanted_ || known->outcome != kNoOutcome)) {
        CountKnown(fi, *known);
        return false;
      }
      platform::Result<std::size_t> n = entry.ReadHead(head);
      if (n.ok()) file.value().bytes = n.value();
    }
    std::optional<std::string_view> head_read;
    if (file.value().bytes) head_read.emplace(head.data(), *file.value().bytes);
    CountFile(fi, head_read, head.size(), memo);
    return false;
  }

  void Add(const Counter& part) {
    count_ += part.count_;
    size_ += part.size_;
    if (ages_ && part.ages_) ages_->Merge(*part.ages_);
    tally_of_.Merge(part.tally_of_);
    if (part.insight_) Insight().Merge(*part.insight_);
  }

  platform::Error& error() { return error_; }

  void Into(QueueStats& stats) {
    stats.count = count_;
    stats.size = size_;
    stats.ages = std::move(ages_);
    if (!insight_wanted_) return;
    HeadInsight& insight = Insight();
    if (memo_) {
      tally_of_.Into(memo_->names(),
                     options_.insight.domains ? *insight.Domains() : *insight.Statuses());
    }
    stats.domains = insight.Domains();
    stats.statuses = insight.Statuses();
  }

 private:
  // Whether the statuses of `entry` count (ScanOptions::statuses_if_in). A
  // status that cannot be taken leaves them counted, as without the option.
  bool StatusesCount(const DirEntry& entry) {
    if (options_.statuses_if_in.empty() || !options_.insight.statuses) return true;
    std::string_view dir = entry.DirPath();
    if (dir.substr(0, root_.size()) != root_) return true;
    // Entries come a directory at a time: its counterpart is opened once.
    std::string_view below = dir.substr(root_.size());
    if (!there_ || below != there_below_) {
      there_below_.assign(below);
      std::string path = options_.statuses_if_in + there_below_;
      there_.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      there_error_ = there_ ? 0 : errno;
    }
    if (!there_) return there_error_ != ENOENT && there_error_ != ENOTDIR;
    std::string name(entry.Name());
    struct stat st {};
    if (::fstatat(there_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return S_ISREG(st.st_mode);
    }
    return errno != ENOENT && errno != ENOTDIR;
  }

  HeadInsight& Insight() {
    if (!insight_) {
      InsightOptions io = options_.insight;
      io.now = options_.now;
      insight_.emplace(io);
    }
    return *insight_;
  }

  // The value of a file's arrival in the domain summary.
  std::int64_t DomainValue(std::int64_t arrival) const {
    if (!options_.insight.domains || arrival == HeadMemo::kNoArrival ||
        arrival > options_.now.time_since_epoch().count()) {
      return HeavyHitters::kNoValue;
    }
    return arrival;
  }

  // A file the memo knows unchanged.
  void CountKnown(const FileInfo& fi, const HeadMemo::Head& known) {
    ++count_;
    size_ += fi.size;
    if (ages_ && known.arrival != HeadMemo::kNoArrival) {
      ages_->Add(ArrivalTime(std::chrono::microseconds(known.arrival)));
    }
    if (tally_) tally_of_.Add(known.outcome, 1, DomainValue(known.arrival));
  }

  // The keys of `head` for the memo: sorted, so that files that gave the same
  // share an outcome.
  std::uint32_t Outcome(HeadMemo& memo, std::string_view head, bool whole) {
    if (options_.insight.domains) {
      DomainKeys(head, scratch_, keys_);
    } else {
      keys_.clear();
      ForEachStatus(head, whole, [this](std::string_view status) { keys_.push_back(status); });
      std::sort(keys_.begin(), keys_.end());
    }
    return memo.names().Intern(keys_);
  }

  // One queue file (or, without descent, any entry that is not a directory)
  // with its first bytes when they were read into a buffer of `room` bytes.
  void CountFile(const FileInfo& fi, std::optional<std::string_view> head, std::size_t room,
                 HeadMemo* memo) {
    ++count_;
    size_ += fi.size;
    if (!ages_ && !insight_wanted_) return;
    std::optional<ArrivalTime> arrival;
    if (head) {
      if (platform::Result<ArrivalTime> t = ParseArrivalTime(*head); t.ok()) arrival = t.value();
    }
    if (ages_ && arrival) ages_->Add(*arrival);
    if (head && memo) {
      HeadMemo::Head known{arrival ? arrival->time_since_epoch().count() : HeadMemo::kNoArrival,
                           kNoOutcome};
      if (insight_wanted_) known.outcome = Outcome(*memo, *head, head->size() < room);
      if (!insight_wanted_ || known.outcome != kNoOutcome) {
        memo->Remember(fi, known);
        if (tally_) tally_of_.Add(known.outcome, 1, DomainValue(known.arrival));
        return;
      }
    }
    if (tally_) {
      if (head) {
        Insight().File(*head, head->size() < room, arrival);
      } else {
        Insight().Unreadable();
      }
    }
  }

  const ScanOptions& options_;
  const std::string_view root_;
  const bool insight_wanted_;
  HeadMemo* const memo_;
  bool tally_ = false;  // the file visited counts in the insight
  // The directory of statuses_if_in where the files visited would be.
  platform::UniqueFd there_;
  std::string there_below_;
  int there_error_ = 0;
  std::vector<char> head_;
  std::int64_t count_ = 0;
  std::int64_t size_ = 0;
  std::optional<MessageAges> ages_;
  // Files read past the memo's budget, or without one; made when first needed.
  std::optional<HeadInsight> insight_;
  OutcomeTally tally_of_;  // files the memo knows, or remembered
  std::vector<std::string> scratch_;
  std::vector<std::string_view> keys_;
  platform::Error error_;
};

// An entry of an injected reader's listing, with the path it was listed at.
class PathedEntry final : public DirEntry {
 public:
  PathedEntry(const DirEntry& entry, std::string_view dir) : entry_(entry), dir_(dir) {}
  std::string_view Name() const override { return entry_.Name(); }
  bool IsDir() const override { return entry_.IsDir(); }
  std::string_view DirPath() const override { return dir_; }
  platform::Result<FileInfo> Info() const override { return entry_.Info(); }
  platform::Result<std::size_t> ReadHead(std::span<char> buf) const override {
    return entry_.ReadHead(buf);
  }
  platform::Result<FileHead> InfoAndHead(std::span<char> buf) const override {
    return entry_.InfoAndHead(buf);
  }

 private:
  const DirEntry& entry_;
  std::string_view dir_;
};

class Walk {
 public:
  Walk(const DirReader* reader, const std::string& dir, const ScanOptions& options)
      : reader_(reader), dir_(dir), options_(options), counter_(options, dir) {
    if (options.pool && !reader && (!WantsInsight(options) || options.memo)) {
      split_.emplace(*options.pool, /*leaf=*/true);
      in_flight_bound_ = 2 * (options.pool->helpers() + 1);
    }
  }

  QueueStats Run() {
    if (options_.memo) options_.memo->BeginScan();
    platform::Error err = reader_ ? ListThrough(dir_, 0) : ListKernel(dir_);
    if (split_) {
      split_->Wait();
      platform::sync::MutexLock lock(parts_mu_);  // uncontended: every part has ended
      if (!err && !counter_.error()) err = first_part_error_;
      counter_.Add(counter_of_parts_);
    }
    if (!err) err = counter_.error();
    if (options_.memo) options_.memo->EndScan(!err);
    if (err) {
      return {0, 0, platform::Error("error reading queue directory: " + err.message()), {}, {}, {}};
    }
    QueueStats stats;
    counter_.Into(stats);
    return stats;
  }

 private:
  // The operating system's listing, without recursion: one open directory
  // per level, each opened relative to the one above it.
  platform::Error ListKernel(const std::string& dir) {
    platform::Result<DirStream> root = DirStream::Open(dir);
    if (!root.ok()) return root.error();
    std::unique_ptr<char[]> buffer(new char[kListingBufferBytes]);
    std::vector<std::shared_ptr<DirStream>> levels;
    levels.reserve(kMaxHashDepth + 1);
    levels.push_back(std::make_shared<DirStream>(std::move(root).value()));
    while (!levels.empty() && !Failed()) {
      const std::shared_ptr<DirStream>& current = levels.back();
      int depth = static_cast<int>(levels.size()) - 1;
      std::optional<DirStream> child;
      platform::Result<bool> more =
          current->Read({buffer.get(), kListingBufferBytes}, [&](const DirEntry& entry) {
            if (PutAside(entry, current)) return true;
            if (!counter_.Visit(entry, depth)) return !counter_.error();
            platform::Result<DirStream> sub = current->OpenChild(entry.Name());
            if (!sub.ok()) {
              if (!NoLongerADirectory(sub.error())) counter_.error() = sub.error();
              return !counter_.error();
            }
            // Checked again on the open directory: the name may now be a
            // mount point.
            if (sub.value().device() != current->device()) return true;
            child.emplace(std::move(sub).value());
            return false;
          });
      if (!more.ok()) {
        // A subdirectory removed while listed reads as empty; any other
        // failure makes the figures wrong.
        return more.error();
      }
      if (child) {
        FlushAside(false);
        levels.push_back(std::make_shared<DirStream>(std::move(*child)));
      } else if (!more.value()) {
        FlushAside(levels.size() == 1);
        levels.pop_back();
      }
    }
    return {};
  }

  // The injected reader, by path; its subdirectories one call deeper.
  platform::Error ListThrough(const std::string& dir, int depth) {
    return (*reader_)(dir, [this, &dir, depth](const DirEntry& entry) {
      if (!counter_.Visit(PathedEntry(entry, dir), depth)) return;
      platform::Error err = ListThrough(dir + "/" + std::string(entry.Name()), depth + 1);
      if (err && !NoLongerADirectory(err) && !counter_.error()) counter_.error() = err;
    });
  }

  // With a pool, the files of the listing go aside in batches; each batch
  // that fills goes to the pool, which counts it beside the listing.
  bool PutAside(const DirEntry& entry, const std::shared_ptr<DirStream>& dir) {
    if (!split_ || entries_ < kEntriesBeforeSplit) {
      ++entries_;
      return false;
    }
    if (!aside_) {
      aside_ = std::make_shared<EntryBatch>(dir);
    } else if (aside_->Empty()) {
      aside_->Reset(dir);
    }
    if (!entry.Defer(*aside_)) return false;
    if (aside_->Full()) HandOut();
    return true;
  }

  // The files put aside from a directory whose listing ends here or goes
  // down a level: to the pool once it has had some, else counted at once, as
  // handing out a few costs more than counting them (always so at the `last`).
  void FlushAside(bool last) {
    if (!aside_ || aside_->Empty()) return;
    if (handed_out_ > 0 && !last) {
      HandOut();
      return;
    }
    aside_->Visit([this](const DirEntry& entry) { counter_.Visit(entry, kMaxHashDepth); });
    aside_->Reset(nullptr);
  }

  void HandOut() {
    // A bounded number in flight; the lister counts while it waits.
    while (split_->Pending() >= in_flight_bound_) split_->RunOrAwaitOne();
    split_->Add([this, batch = std::move(aside_), part = handed_out_++] {
      Counter counter(options_, dir_);
      if (!failed_.load(std::memory_order_relaxed)) {
        batch->Visit([&counter](const DirEntry& entry) { counter.Visit(entry, kMaxHashDepth); });
      }
      platform::sync::MutexLock lock(parts_mu_);
      counter_of_parts_.Add(counter);
      if (counter.error() && (!first_part_error_ || part < first_part_failed_)) {
        first_part_error_ = counter.error();
        first_part_failed_ = part;
        failed_.store(true, std::memory_order_relaxed);
      }
    });
  }

  bool Failed() {
    return static_cast<bool>(counter_.error()) || failed_.load(std::memory_order_relaxed);
  }

  const DirReader* reader_;
  const std::string& dir_;
  const ScanOptions& options_;
  Counter counter_;
  // With a pool: the batches handed out and their sums.
  std::size_t in_flight_bound_ = 0;
  std::size_t entries_ = 0;  // listed before the split began
  std::shared_ptr<EntryBatch> aside_;
  std::size_t handed_out_ = 0;
  platform::sync::Mutex parts_mu_;
  Counter counter_of_parts_ GUARDED_BY(parts_mu_){options_, dir_};
  platform::Error first_part_error_ GUARDED_BY(parts_mu_);
  std::size_t first_part_failed_ GUARDED_BY(parts_mu_) = 0;
  std::atomic<bool> failed_{false};
  // Last, so that its end waits for the batches before what they use goes.
  std::optional<ScanPool::Batch> split_;
};

}  // namespace

QueueStats ScanQueue(const DirReader* reader, const std::string& dir, const ScanOptions& options) {
  return Walk(reader, dir, options).Run();
}

}  // namespace mailgauge::spool
