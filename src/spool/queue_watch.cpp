#include "spool/queue_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "platform/error/sys_error.h"
#include "platform/log/log.h"
#include "spool/defer_log.h"
#include "spool/head_insight.h"
#include "spool/mix.h"
#include "spool/outcome_tally.h"

namespace mailgauge::spool {
namespace watch = platform::watch;
namespace fs = std::filesystem;

namespace {

// Events handed over between two entries of a long listing, so that the
// kernel's queue does not overflow while a big queue is listed.
constexpr std::size_t kEntriesBetweenDrains = 512;
// After a failed or overflowed build, the next waits this long: a spool that
// overflows the queue without pause is listed by each scrape instead.
constexpr std::chrono::seconds kRetry{5};
// A scan waits this long for the events so far to be handed over.
constexpr std::chrono::seconds kSyncTimeout{1};
// A watcher whose thread ended is started again at most this often, and at
// most kMaxRestartWait apart when it keeps ending.
constexpr std::chrono::seconds kRestartWait{5};
constexpr std::chrono::minutes kMaxRestartWait{5};
// Renames whose other half has not come yet. The kernel queues the two halves
// of a rename one after the other, so a few are enough; one that never comes
// (moved out of the watched directories) is dropped past them, and a half
// that comes later is looked at as a new file.
constexpr std::size_t kMaxMoved = 16;

constexpr std::uint32_t kOutcomeBits = 0xFFFFFF;
constexpr std::uint32_t kRegularBit = 1u << 24;
constexpr int kGenShift = 25;
constexpr std::uint32_t kGens = 63;
constexpr std::uint32_t kGenMask = kGens << kGenShift;
// Its partner's table holds a file of its name at the same place: a delay
// log's statuses count.
constexpr std::uint32_t kPartneredBit = 1u << 31;

std::int64_t Ns(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

bool NoLongerADirectory(int err) { return err == ENOENT || err == ELOOP || err == ENOTDIR; }

// The directory whose files decide which statuses count; only with statuses.
std::string_view StatusesIfIn(const ScanOptions& o) {
  return o.insight.statuses ? std::string_view(o.statuses_if_in) : std::string_view();
}

}  // namespace

// 32 bytes: what one counted entry adds to its queue's figures.
struct SpoolWatch::Entry {
  std::uint64_t key = 0;  // 0: a free slot
  std::int64_t size = 0;
  std::int64_t arrival = HeadMemo::kNoArrival;
  std::uint32_t tag = kNoOutcome;  // outcome, regular bit, generation
  FileStamp stamp;                 // of the file read; empty: read it again

  std::uint32_t outcome() const { return tag & kOutcomeBits; }
  bool regular() const { return (tag & kRegularBit) != 0; }
  bool partnered() const { return (tag & kPartneredBit) != 0; }
  void set_partnered(bool on) { tag = on ? tag | kPartneredBit : tag & ~kPartneredBit; }
};

struct SpoolWatch::Queue {
  Queue(std::string d, const ScanOptions& o, MemoBudget& budget)
      : dir(std::move(d)),
        descend(o.descend),
        ages(o.ages),
        domains(o.insight.domains),
        statuses(o.insight.statuses),
        statuses_if_in(StatusesIfIn(o)),
        head_bytes(domains || statuses ? HeadInsight::kHeadBytes
                   : ages              ? kQueueFileHeadBytes
                                       : 0),
        files(budget) {}

  bool Same(const std::string& d, const ScanOptions& o) const {
    return dir == d && descend == o.descend && ages == o.ages && domains == o.insight.domains &&
           statuses == o.insight.statuses && statuses_if_in == StatusesIfIn(o);
  }
  // Whether a file moved from `other` keeps what its head gave there.
  bool ReadsAs(const Queue& other) const {
    return ages == other.ages && domains == other.domains && statuses == other.statuses;
  }

  const std::string dir;
  const bool descend, ages, domains, statuses;
  const std::string statuses_if_in;
  const std::size_t head_bytes;
  // The table of statuses_if_in, whose files decide which statuses count;
  // set before the queue is named.
  Queue* partner = nullptr;

  platform::sync::Mutex mu;
  FileTable<Entry> files GUARDED_BY(mu);
  bool live GUARDED_BY(mu) = false;
  // What the outcomes of its entries are made of.
  std::shared_ptr<Names> names GUARDED_BY(mu);

  // The watcher's thread's own.
  bool stale = true;  // the table is to be built again
  // Moved to a new generation of interned names since its last build: one
  // that fills before the build ends means the budget is spent.
  bool new_names = false;
  std::uint32_t gen = 1;
  Clock::time_point due{};    // of the next build
  Clock::time_point tried{};  // when the last one ended
  // Past the budget or the kernel's watches: the next build waits a reconcile
  // period, as it would cost a listing to fail again.
  bool wait_long = false;
  // The queues whose partner it is.
  std::vector<Queue*> followers;
};

struct SpoolWatch::Moved {
  std::uint32_t cookie;
  const Queue* from;
  Entry entry;
  std::shared_ptr<Names> names;  // of the entry's outcome
};

struct SpoolWatch::Probe {
  enum Kind { kGone, kSkip, kFile, kSubdir, kError, kOverCap } kind = kGone;
  platform::Error error;
  dev_t dev = 0;
  bool keep = false;  // as known: only marked as seen
  Entry entry;
};

SpoolWatch::SpoolWatch(MemoBudget& budget, std::chrono::nanoseconds reconcile,
                       std::chrono::nanoseconds settle)
    : budget_(budget), reconcile_(reconcile), settle_(settle), seed_(std::random_device()()) {
  platform::sync::WriterLock lock(watcher_mu_);
  restart_wait_ = kRestartWait;
  platform::Result<std::unique_ptr<watch::Watcher>> w = watch::Watcher::Start(Callbacks());
  if (!w.ok()) {
    platform::log::Warn(fmt::format("queue watch: {}; queues are listed at each scrape instead",
                                    w.error().message()));
    restart_after_ = Clock::now() + restart_wait_;
    return;
  }
  watcher_ = std::move(w).value();
  running_.store(watcher_.get());
}

SpoolWatch::~SpoolWatch() {
  // First: the thread uses everything else.
  platform::sync::WriterLock lock(watcher_mu_);
  if (watcher_) watcher_->Stop();
}

watch::Watcher::Callbacks SpoolWatch::Callbacks() {
  return {[this](const watch::Event& e) { OnEvent(e); }, [this] { LookAtWritten(); },
          [this] { return Tick(); }};
}

void SpoolWatch::Restart() {
  const Clock::time_point now = Clock::now();
  if (now < restart_after_) return;
  const std::string why = watcher_ ? watcher_->Failure() : "";
  if (watcher_) {
    platform::log::Warn(fmt::format(
        "queue watch: the watcher stopped: {}; queues are listed at each scrape until it is "
        "started again and their tables are built",
        why.empty() ? "no reason given" : why));
    running_.store(nullptr);
    watcher_->Stop();
    watcher_.reset();
  }
  // The ended thread's own state, which the next one starts without.
  dirs_.clear();
  moved_.clear();
  written_.clear();
  written_keys_.clear();
  watched_.clear();
  for (Queue* q : Queues()) {
    q->stale = true;
    q->wait_long = false;
    q->due = now;
    platform::sync::MutexLock lock(q->mu);
    q->live = false;
    q->files.Clear();
  }
  platform::Result<std::unique_ptr<watch::Watcher>> w = watch::Watcher::Start(Callbacks());
  // One that ends again soon after waits longer each time.
  restart_wait_ = now - restart_after_ < kMaxRestartWait
                      ? std::min<Clock::duration>(2 * restart_wait_, kMaxRestartWait)
                      : Clock::duration(kRestartWait);
  restart_after_ = now + restart_wait_;
  if (!w.ok()) {
    platform::log::Warn(fmt::format(
        "queue watch: cannot start the watcher: {}; queues are listed at each scrape, tried "
        "again in {} s",
        w.error().message(),
        std::chrono::duration_cast<std::chrono::seconds>(restart_wait_).count()));
    return;
  }
  platform::log::Info("queue watch: the watcher started again");
  watcher_ = std::move(w).value();
  running_.store(watcher_.get());
  watcher_->Wake();
}

std::uint64_t SpoolWatch::Key(std::string_view below, std::string_view name) const {
  std::uint64_t h = seed_;
  for (unsigned char c : below) h = Mix64(h ^ c);
  h = Mix64(h ^ '/');
  for (unsigned char c : name) h = Mix64(h ^ c);
  return h == 0 ? 1 : h;
}

bool SpoolWatch::Sync(std::chrono::steady_clock::time_point until) {
  {
    platform::sync::ReaderLock lock(watcher_mu_);
    if (watcher_ && watcher_->Failure().empty()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      return left.count() > 0 && watcher_->Sync(std::min<std::chrono::milliseconds>(
                                     left, std::chrono::milliseconds(kSyncTimeout)));
    }
  }
  platform::sync::WriterLock lock(watcher_mu_);
  if (!watcher_ || !watcher_->Failure().empty()) Restart();
  return false;
}

std::optional<QueueStats> SpoolWatch::Stats(const std::string& dir, const ScanOptions& options,
                                            bool name) {
  const bool counts_only = !options.ages && !options.insight.domains && !options.insight.statuses;
  Queue* q = nullptr;
  {
    platform::sync::MutexLock lock(mu_);
    // Counts and sizes do not depend on what a table reads of the heads.
    Queue* wider = nullptr;
    for (const auto& known : queues_) {
      if (known->Same(dir, options)) {
        q = known.get();
      } else if (counts_only && !wider && known->dir == dir && known->descend == options.descend) {
        wider = known.get();
      }
    }
    if (!q) q = wider;
    if (!q) {
      if (!name) return std::nullopt;
      auto named = std::make_unique<Queue>(dir, options, budget_);
      if (!named->statuses_if_in.empty()) {
        for (const auto& known : queues_) {
          if (known->dir == named->statuses_if_in && known->descend) named->partner = known.get();
        }
        if (!named->partner) {
          ScanOptions counts;
          counts.descend = true;
          queues_.push_back(std::make_unique<Queue>(named->statuses_if_in, counts, budget_));
          named->partner = queues_.back().get();
        }
      }
      queues_.push_back(std::move(named));
      lock.Unlock();
      platform::sync::ReaderLock wlock(watcher_mu_);
      if (watcher_) watcher_->Wake();
      return std::nullopt;
    }
  }
  OutcomeTally by_outcome;
  const std::int64_t now = options.now.time_since_epoch().count();
  QueueStats stats;
  if (q->ages && !counts_only) stats.ages.emplace(options.now);
  const bool insight = !counts_only && (q->domains || q->statuses);
  std::shared_ptr<Names> names;
  const bool partnered = insight && q->partner;
  if (partnered) {
    platform::sync::MutexLock lock(q->partner->mu);
    if (!q->partner->live) return std::nullopt;
  }
  {
    platform::sync::MutexLock lock(q->mu);
    if (!q->live) return std::nullopt;
    names = q->names;
    q->files.ForEach([&](const Entry& e) {
      ++stats.count;
      stats.size += e.size;
      if (!e.regular()) return;
      if (stats.ages && e.arrival != HeadMemo::kNoArrival) {
        stats.ages->Add(ArrivalTime(std::chrono::microseconds(e.arrival)));
      }
      if (!insight || e.outcome() == kNoOutcome) return;
      if (partnered && !e.partnered()) return;
      const bool dated = q->domains && e.arrival != HeadMemo::kNoArrival && e.arrival <= now;
      by_outcome.Add(e.outcome(), 1, dated ? e.arrival : HeavyHitters::kNoValue);
    });
  }
  if (!insight) return stats;
  InsightOptions io{q->domains, q->statuses, options.now};
  HeadInsight empty(io);
  // A table that has read no head has no interned names yet.
  if (names) by_outcome.Into(*names, q->domains ? *empty.Domains() : *empty.Statuses());
  stats.domains = empty.Domains();
  stats.statuses = empty.Statuses();
  return stats;
}

bool SpoolWatch::Live() const {
  platform::sync::MutexLock lock(mu_);
  for (const auto& q : queues_) {
    platform::sync::MutexLock qlock(q->mu);
    if (!q->live) return false;
  }
  return true;
}

void SpoolWatch::Inject(const watch::Event& event, const std::string& dir) {
  {
    platform::sync::MutexLock lock(mu_);
    injected_.push_back(event);
    injected_names_.emplace_back(event.name);
    injected_dirs_.push_back(dir);
  }
  platform::sync::ReaderLock lock(watcher_mu_);
  if (watcher_) watcher_->Wake();
}

void SpoolWatch::InjectFailure() {
  fail_next_tick_.store(true);
  platform::sync::ReaderLock lock(watcher_mu_);
  if (watcher_) watcher_->Wake();
}

void SpoolWatch::ReconcileSoon() {
  {
    platform::sync::MutexLock lock(mu_);
    reconcile_all_ = true;
  }
  platform::sync::ReaderLock lock(watcher_mu_);
  if (watcher_) watcher_->Wake();
}

SpoolWatch::Clock::time_point SpoolWatch::Tick() {
  // A restarted watcher's thread may tick before it is handed over.
  if (!running_.load()) return Clock::now() + std::chrono::milliseconds(10);
  if (fail_next_tick_.exchange(false)) throw std::runtime_error("a failure injected by a test");
  std::vector<watch::Event> injected;
  std::vector<std::string> names, at;
  std::vector<Queue*> queues;
  bool all;
  {
    platform::sync::MutexLock lock(mu_);
    injected.swap(injected_);
    names.swap(injected_names_);
    at.swap(injected_dirs_);
    all = std::exchange(reconcile_all_, false);
    for (const auto& q : queues_) {
      queues.push_back(q.get());
      // Before its first build, which links it with what its partner holds.
      if (!q->partner) continue;
      std::vector<Queue*>& followers = q->partner->followers;
      if (std::find(followers.begin(), followers.end(), q.get()) == followers.end()) {
        followers.push_back(q.get());
      }
    }
  }
  for (std::size_t i = 0; i < injected.size(); ++i) {
    injected[i].name = names[i];
    struct stat want {};
    struct stat st {};
    if (!at[i].empty() && ::stat(at[i].c_str(), &want) == 0) {
      for (const auto& [wd, dir] : dirs_) {
        if (::fstat(dir.fd.get(), &st) == 0 && st.st_dev == want.st_dev &&
            st.st_ino == want.st_ino) {
          injected[i].wd = wd;
        }
      }
    }
    OnEvent(injected[i]);
  }
  LookAtWritten();
  Clock::time_point next = Clock::now() + reconcile_;
  for (Queue* q : queues) {
    if (running_.load()->Stopping()) break;
    if (all || Clock::now() >= q->due) Reconcile(*q);
    next = std::min(next, q->due);
  }
  return next;
}

void SpoolWatch::Stale(Queue& q) {
  q.stale = true;
  if (!q.wait_long) q.due = std::min(q.due, q.tried + kRetry);
  platform::sync::MutexLock lock(q.mu);
  q.live = false;
}

std::vector<SpoolWatch::Queue*> SpoolWatch::Queues() const {
  platform::sync::MutexLock lock(mu_);
  std::vector<Queue*> queues;
  for (const auto& q : queues_) queues.push_back(q.get());
  return queues;
}

std::shared_ptr<Names>& SpoolWatch::CurrentNames(const Queue& q) {
  return q.statuses ? status_names_ : domain_names_;
}

std::shared_ptr<Names> SpoolWatch::NamesOf(Queue& q) {
  platform::sync::MutexLock lock(q.mu);
  if (!q.names) {
    std::shared_ptr<Names>& current = CurrentNames(q);
    if (!current) current = std::make_shared<Names>(budget_);
    q.names = current;
  }
  return q.names;
}

void SpoolWatch::NamesFull(Queue& q) {
  std::shared_ptr<Names>& current = CurrentNames(q);
  const std::shared_ptr<Names> full = NamesOf(q);
  if (q.new_names || (full == current && full->Bytes() == 0)) {
    // A new generation that cannot hold one build: the budget is spent.
    q.new_names = false;
    OverCap(q, "the interned names");
    return;
  }
  if (full == current) current = std::make_shared<Names>(budget_);
  platform::log::Debug(
      "queue watch: the interned names are full; the tables that use them are built again");
  // Every table of the full generation is built again in the new one, so
  // that the full one is freed at once, not when each fills it in turn.
  std::erase_if(moved_, [&full](const Moved& m) { return m.names == full; });
  const Clock::time_point now = Clock::now();
  for (Queue* p : Queues()) {
    platform::sync::MutexLock lock(p->mu);
    if (p->names != full) continue;
    p->files.Clear();
    p->live = false;
    p->names = current;
    p->new_names = true;
    p->stale = true;
    p->wait_long = false;
    p->due = now;
  }
}

void SpoolWatch::OverCap(Queue& q, std::string_view why) {
  if (!said_over_cap_) {
    said_over_cap_ = true;
    platform::log::Warn(fmt::format(
        "queue watch: {} for {} past memo_max_bytes; the queue is listed at each scrape instead",
        why, q.dir));
  }
  q.stale = true;
  q.wait_long = true;
  over_budget_.store(true);
  platform::sync::MutexLock lock(q.mu);
  q.live = false;
  q.files.Clear();
  q.names = nullptr;  // so that a generation it alone held is freed
}

void SpoolWatch::OnEvent(const watch::Event& e) {
  // A file written comes as a run of events (made, written, closed): looked
  // at once, when the run ends. Any other event ends it first, so events
  // apply in their order.
  constexpr std::uint32_t kWritten = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;
  if (e.wd >= 0 && !e.name.empty() && !(e.mask & ~kWritten)) {
    auto it = dirs_.find(e.wd);
    if (it == dirs_.end()) return;
    for (const auto& [q, depth] : it->second.users) {
      if (depth < 0) continue;
      std::pair<Queue*, std::uint64_t> mine{q, Key(it->second.below, e.name)};
      // A run's events come together: the last few are where it would be.
      auto recent = written_keys_.end() - std::min<std::ptrdiff_t>(written_keys_.size(), 8);
      if (std::find(recent, written_keys_.end(), mine) != written_keys_.end()) continue;
      written_keys_.push_back(mine);
      written_.push_back({q, e.wd, std::string(e.name)});
    }
    return;
  }
  LookAtWritten();
  if (e.wd < 0) {
    if (e.mask & IN_Q_OVERFLOW) {
      for (Queue* q : Queues()) Stale(*q);
    }
    return;
  }
  auto it = dirs_.find(e.wd);
  if (it == dirs_.end()) return;
  Dir& dir = it->second;
  if (e.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
    for (const auto& [q, depth] : dir.users) Stale(*q);
    if (e.mask & IN_IGNORED) {
      dirs_.erase(it);
    } else if (e.mask & IN_MOVE_SELF) {
      // Gone from its place in the queue; what comes instead is listed afresh.
      running_.load()->Remove(e.wd);
    }
    return;
  }
  if (e.name.empty()) return;
  for (const auto& [q, depth] : dir.users) {
    if (depth >= 0) {
      OnFileEvent(*q, dir, e);
    } else if ((e.mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) &&
               fs::path(q->dir).filename() == e.name) {
      // The queue directory itself made, removed or swapped. (An open
      // directory's own removal is told only once the last descriptor to
      // it closes, and the watch keeps one.)
      Stale(*q);
    }
  }
}

void SpoolWatch::OnFileEvent(Queue& q, const Dir& dir, const watch::Event& e) {
  std::uint64_t key = Key(dir.below, e.name);
  constexpr std::uint32_t kEntryChange = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
  if (e.mask & IN_ISDIR) {
    if (!(e.mask & kEntryChange)) return;
    if (q.descend) {
      Stale(q);
    } else {
      // Not counted; it may have replaced a file that was.
      Erase(q, key);
    }
    return;
  }
  if (e.mask & IN_DELETE) {
    Erase(q, key);
    return;
  }
  if (e.mask & IN_MOVED_FROM) {
    Entry old;
    if (Erase(q, key, &old)) {
      if (moved_.size() >= kMaxMoved) moved_.pop_front();
      moved_.push_back({e.cookie, &q, old, NamesOf(q)});
    }
    return;
  }
  if (e.mask & IN_MOVED_TO) {
    const std::shared_ptr<Names> names = NamesOf(q);
    auto from = std::find_if(moved_.rbegin(), moved_.rend(), [&](const Moved& m) {
      return m.cookie == e.cookie && q.ReadsAs(*m.from) && m.names == names &&
             (m.entry.regular() || !q.descend);
    });
    if (from != moved_.rend()) {
      Entry carried = from->entry;
      moved_.erase(std::next(from).base());
      Refresh(q, dir, e.name, &carried);
      return;
    }
  }
  Refresh(q, dir, e.name);
}

void SpoolWatch::LookAtWritten() {
  for (const Written& w : written_) {
    auto it = dirs_.find(w.wd);
    if (it != dirs_.end()) Refresh(*w.q, it->second, w.name);
  }
  written_.clear();
  written_keys_.clear();
}

void SpoolWatch::Refresh(Queue& q, const Dir& dir, std::string_view name, const Entry* moved) {
  // Its next listing reads it anyway.
  if (q.stale) return;
  std::uint64_t key = Key(dir.below, name);
  // An event says it changed: read again. Moved here: what its old name gave
  // holds only if this is the very file read there, as the old name may have
  // been read after it left.
  Probe p = Look(q, dir.fd.get(), name, moved, Keep::kSameFile);
  if (p.kind == Probe::kFile && p.keep) {
    p.keep = false;
    const FileStamp stamp = p.entry.stamp;
    p.entry = *moved;
    p.entry.stamp = stamp;
    p.entry.tag &= ~kGenMask;
  }
  switch (p.kind) {
    case Probe::kSubdir:
    case Probe::kError:
      Stale(q);
      return;
    case Probe::kOverCap:
      NamesFull(q);
      return;
    default:
      Apply(q, key, p);
  }
}

SpoolWatch::Probe SpoolWatch::Look(Queue& q, int dir_fd, std::string_view name, const Entry* known,
                                   Keep keep) {
  Probe p;
  std::string n(name);
  struct stat st {};
  // The status of what is read, not of what the name held a moment ago (it
  // may be renamed over or away in between); and one call fewer.
  platform::UniqueFd fd;
  auto open = [&] {
    fd.reset(::openat(dir_fd, n.c_str(), kOpenHeadFlags));
    if (fd && ::fstat(fd.get(), &st) != 0) fd.reset();
    return fd || errno != ENOENT;
  };
  const bool may_keep = known && known->regular() && !known->stamp.empty();
  if (q.head_bytes > 0 && !may_keep && !open()) return p;
  if (!fd && ::fstatat(dir_fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) {
      p.kind = Probe::kError;
      p.error = platform::SysError("lstat", n, errno);
    }
    return p;
  }
  p.dev = st.st_dev;
  if (S_ISDIR(st.st_mode)) {
    p.kind = q.descend ? Probe::kSubdir : Probe::kSkip;
    return p;
  }
  bool regular = S_ISREG(st.st_mode);
  if (q.descend && !regular) {
    p.kind = Probe::kSkip;
    return p;
  }
  p.kind = Probe::kFile;
  Entry& e = p.entry;
  e.size = static_cast<std::int64_t>(st.st_size);
  e.tag = kNoOutcome | (regular ? kRegularBit : 0);
  if (!regular || q.head_bytes == 0) return p;
  if (may_keep) {
    const FileStamp now = Stamp(st);
    const bool same =
        keep == Keep::kSameFile ? known->stamp.SameFile(now) : known->stamp.Unchanged(now);
    if (same) {
      p.keep = true;
      e.stamp = keep == Keep::kSameFile ? known->stamp.Moved(now) : now;
      return p;
    }
    if (!open()) {
      p.kind = Probe::kGone;
      return p;
    }
  }
  std::optional<std::string_view> head;
  std::vector<char>& buf = head_;
  buf.resize(q.head_bytes);
  if (fd && S_ISREG(st.st_mode)) {
    e.size = static_cast<std::int64_t>(st.st_size);
    platform::Result<std::size_t> read =
        ReadOpenHead(fd.get(), n.c_str(), {buf.data(), buf.size()});
    if (read.ok()) {
      head.emplace(buf.data(), read.value());
      // Known by what was read; a read that failed is tried again.
      e.stamp = Stamp(st);
    }
  }
  keys_.clear();
  if (head) {
    if (platform::Result<ArrivalTime> t = ParseArrivalTime(*head); t.ok()) {
      e.arrival = t.value().time_since_epoch().count();
    }
    if (q.domains) {
      DomainKeys(*head, scratch_, keys_);
    } else if (q.statuses) {
      ForEachStatus(*head, head->size() < buf.size(),
                    [this](std::string_view status) { keys_.push_back(status); });
      std::sort(keys_.begin(), keys_.end());
    }
  } else if (q.domains) {
    keys_.push_back(kUnknownDomain);
  } else {
    return p;
  }
  if (!q.domains && !q.statuses) return p;
  std::uint32_t outcome = NamesOf(q)->Intern(keys_);
  if (outcome == kNoOutcome) {
    p.kind = Probe::kOverCap;
    return p;
  }
  e.tag = outcome | kRegularBit;
  return p;
}

FileStamp SpoolWatch::Stamp(const struct stat& st) const {
  auto settled = std::chrono::system_clock::now().time_since_epoch() - settle_;
  bool old = Ns(st.st_ctim) < std::chrono::duration_cast<std::chrono::nanoseconds>(settled).count();
  return FileStamp::Of(seed_, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, old);
}

void SpoolWatch::Apply(Queue& q, std::uint64_t key, const Probe& p, bool link) {
  if (p.kind != Probe::kFile) {
    Erase(q, key);
    return;
  }
  std::optional<bool> partnered;
  if (link && q.partner) {
    platform::sync::MutexLock lock(q.partner->mu);
    partnered = q.partner->files.Find(key) != nullptr;
  }
  {
    platform::sync::MutexLock lock(q.mu);
    Entry* e = q.files.Insert(key);
    if (!e) {
      lock.Unlock();
      OverCap(q, "the table");
      return;
    }
    std::uint32_t gen = q.gen << kGenShift;
    // Unlinked, a key keeps what its partner's table said of it.
    const bool was_partnered = e->partnered();
    if (p.keep) {
      e->tag = (e->tag & ~kGenMask) | gen;
    } else {
      *e = p.entry;
      e->key = key;
      e->tag = (e->tag & ~(kGenMask | kPartneredBit)) | gen;
    }
    e->set_partnered(partnered.value_or(was_partnered));
  }
  if (link) Partner(q, key, true);
}

bool SpoolWatch::Erase(Queue& q, std::uint64_t key, Entry* out) {
  bool had;
  {
    platform::sync::MutexLock lock(q.mu);
    had = q.files.Erase(key, out);
  }
  if (had) Partner(q, key, false);
  return had;
}

void SpoolWatch::Partner(Queue& q, std::uint64_t key, bool present) {
  for (Queue* f : q.followers) {
    platform::sync::MutexLock lock(f->mu);
    if (Entry* e = f->files.Get(key)) e->set_partnered(present);
  }
}

void SpoolWatch::Relink(Queue& f) {
  platform::sync::MutexLock lock(f.mu);
  platform::sync::MutexLock partner_lock(f.partner->mu);
  // Through a pointer: the lambda is checked apart from the locks held here.
  const FileTable<Entry>* partner = &f.partner->files;
  f.files.ForEachMutable([partner](Entry& e) { e.set_partnered(partner->Find(e.key) != nullptr); });
}

platform::Result<int> SpoolWatch::Watch(Queue& q, int fd, int depth, const std::string& path) {
  platform::Result<int> wd = running_.load()->AddFd(fd);
  if (!wd.ok()) {
    if (wd.error().Is(std::make_error_code(std::errc::no_space_on_device)) && !said_watch_limit_) {
      said_watch_limit_ = true;
      platform::log::Warn(fmt::format(
          "queue watch: cannot watch {}: {}; fs.inotify.max_user_watches is {}; the queue is "
          "listed at each scrape instead",
          path, wd.error().message(), watch::Watcher::MaxUserWatches()));
    }
    return wd.error();
  }
  auto [it, fresh] = dirs_.try_emplace(wd.value());
  Dir& dir = it->second;
  if (fresh) {
    dir.fd.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    struct stat st {};
    if (!dir.fd || ::fstat(dir.fd.get(), &st) != 0) {
      int err = errno;
      dirs_.erase(it);
      running_.load()->Remove(wd.value());
      return platform::SysError("fstat", path, err);
    }
    dir.dev = st.st_dev;
    if (depth >= 0 && path.size() > q.dir.size()) dir.below = path.substr(q.dir.size() + 1);
  }
  std::pair<Queue*, int> user{&q, depth};
  if (std::find(dir.users.begin(), dir.users.end(), user) == dir.users.end()) {
    dir.users.push_back(user);
  }
  watched_.push_back(wd.value());
  return wd.value();
}

platform::Error SpoolWatch::ListDir(Queue& q, platform::UniqueFd fd, int depth,
                                    const std::string& path) {
  // Watched before it is listed: what changes during the listing comes as
  // events, which are applied over it.
  platform::Result<int> wd = Watch(q, fd.get(), depth, path);
  if (!wd.ok()) return wd.error();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return platform::SysError("fstat", path, errno);
  const dev_t dev = st.st_dev;
  const std::string below = dirs_.at(wd.value()).below;
  DIR* d = ::fdopendir(fd.get());
  if (!d) return platform::SysError("open", path, errno);
  fd.release();
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  for (;;) {
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (!de) {
      if (errno != 0) return platform::SysError("readdir", path, errno);
      return {};
    }
    std::string_view name = de->d_name;
    if (name == "." || name == "..") continue;
    if (++listed_ % kEntriesBetweenDrains == 0) {
      running_.load()->Drain();
      if (running_.load()->Stopping()) return platform::Error("stopping");
    }
    std::uint64_t key = Key(below, name);
    std::optional<Entry> known;
    {
      platform::sync::MutexLock lock(q.mu);
      if (const Entry* e = q.files.Find(key)) known = *e;
    }
    Probe p = Look(q, ::dirfd(d), name, known ? &*known : nullptr);
    switch (p.kind) {
      case Probe::kError:
        return p.error;
      case Probe::kOverCap:
        NamesFull(q);
        return platform::Error("the interned names are full");
      case Probe::kSubdir: {
        // Its own watch; on another filesystem or too deep: not walked.
        if (depth >= kMaxHashDepth || p.dev != dev) continue;
        platform::UniqueFd child(
            ::openat(::dirfd(d), de->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        std::string child_path = path + "/" + std::string(name);
        if (!child) {
          if (NoLongerADirectory(errno)) continue;
          return platform::SysError("open", child_path, errno);
        }
        struct stat cst {};
        if (::fstat(child.get(), &cst) != 0) return platform::SysError("fstat", child_path, errno);
        // The name may now be a mount point.
        if (cst.st_dev != dev) continue;
        if (platform::Error err = ListDir(q, std::move(child), depth + 1, child_path)) return err;
        continue;
      }
      default:
        // The listing's end links every entry (Reconcile).
        Apply(q, key, p, /*link=*/false);
    }
  }
}

void SpoolWatch::Forget(Queue& q) {
  std::sort(watched_.begin(), watched_.end());
  for (auto it = dirs_.begin(); it != dirs_.end();) {
    std::vector<std::pair<Queue*, int>>& users = it->second.users;
    if (!std::binary_search(watched_.begin(), watched_.end(), it->first)) {
      std::erase_if(users, [&q](const std::pair<Queue*, int>& u) { return u.first == &q; });
    }
    if (!users.empty()) {
      ++it;
      continue;
    }
    // Its descriptor closes with it, so that the directory can go.
    running_.load()->Remove(it->first);
    it = dirs_.erase(it);
  }
}

void SpoolWatch::Reconcile(Queue& q) {
  q.stale = false;
  q.wait_long = false;
  q.gen = q.gen % kGens + 1;
  platform::Error err;
  watched_.clear();
  // The directory above, for the queue directory's own removal or renaming.
  std::string above = fs::path(q.dir).parent_path().string();
  platform::UniqueFd parent(::open(above.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent) {
    platform::Result<int> wd = Watch(q, parent.get(), -1, above);
    if (!wd.ok()) err = wd.error();
  }
  if (!err) {
    platform::UniqueFd root(::open(q.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    err = root ? ListDir(q, std::move(root), 0, q.dir) : platform::SysError("open", q.dir, errno);
  }
  const std::uint32_t gen = q.gen << kGenShift;
  if (!err) Forget(q);
  {
    platform::sync::MutexLock lock(q.mu);
    if (err || q.stale) {
      // The listing of each scrape says what is wrong.
      q.live = false;
      q.stale = true;
      q.files.Clear();
      q.tried = Clock::now();
      q.due = q.tried + (q.wait_long ? reconcile_ : kRetry);
      return;
    }
    q.files.EraseIf([gen](const Entry& e) { return (e.tag & kGenMask) != gen; });
  }
  // Before the table answers: what was swept or built meanwhile links anew.
  for (Queue* f : q.followers) Relink(*f);
  if (q.partner) Relink(q);
  q.new_names = false;
  platform::sync::MutexLock lock(q.mu);
  q.live = true;
  q.tried = Clock::now();
  q.due = q.tried + reconcile_;
  platform::log::Debug(
      fmt::format("queue watch: {} built from a listing, {} entries", q.dir, q.files.Size()));
}

}  // namespace mailgauge::spool
