// Queue figures kept up to date from inotify events (`queues: watch: true`),
// so that a scrape costs what changed since the last one, not the size of the
// queue.
//
//   SpoolWatch watch(budget, std::chrono::minutes(5));
//   bool fresh = watch.Sync();                         // once per scan
//   std::optional<QueueStats> s = fresh ? watch.Stats(dir, options) : std::nullopt;
//   if (!s) s = ScanQueue(nullptr, dir, options);      // the listing, as without it
//
// The first Stats() of a queue directory only names it: the watcher's thread
// then watches it and its hash subdirectories, each directory before it is
// listed, and builds a table of its files from that listing (what their heads
// gave, as a listing with `options` reads them). From then on events keep the
// table: a file made, written in place or changed in status is looked at
// again; one removed is forgotten; one renamed between watched directories
// keeps what its head gave, matched by the rename's cookie, when a status
// taken under its new name shows the same inode, size and mtime. Stats() then
// sums the table, which equals a listing taken at a quiet moment.
//
// A listing stands in for the table (Stats() gives nothing) until it is built
// again after: the kernel's queue overflowing, a subdirectory made or removed,
// a watched directory going, a watch that cannot be added (its limit,
// fs.inotify.max_user_watches, is logged once), the table growing past the
// budget (logged once), or the watcher's thread ending (a failed read, an
// exception: logged, and a new thread started at the next Sync(), at most
// every few seconds). Every `reconcile` the table is built again from a
// listing anyway, so that nothing missed lasts.
//
// Each file costs 32 bytes of table, 40 to 48 with its free slots, taken
// from the MemoBudget. A file is known by a keyed 64-bit hash of its path
// below its queue directory. The text of the domains and statuses is
// interned, one interner per kind of head shared by the queues that read
// heads alike, so that a renamed file keeps its outcome. Interned outcomes of
// files long gone fill it in time: once it is full, every table that uses it
// is cleared and built again in a new generation, and the full one is freed.
// A new generation that fills before a build ends means the budget is spent:
// the queue is then listed at each scrape until the next reconcile.
//
// A delay log's statuses count only while the table of `statuses_if_in`
// holds a file at the same place (ScanOptions): each entry carries whether it
// does, kept as either side changes.
//
// Thread-safe. The watcher's thread does every listing and reads every file;
// Stats() only sums.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/unique_fd.h"
#include "platform/sync/mutex.h"
#include "platform/watch/watch.h"
#include "spool/file_stamp.h"
#include "spool/file_table.h"
#include "spool/head_memo.h"
#include "spool/names.h"
#include "spool/queue_scan.h"

namespace mailgauge::spool {

class SpoolWatch {
 public:
  // `settle`: as HeadMemo's; a file changed more recently is read again at the
  // next reconcile, since a second write within a clock tick leaves its stamps.
  SpoolWatch(MemoBudget& budget, std::chrono::nanoseconds reconcile,
             std::chrono::nanoseconds settle = HeadMemo::kSettle);
  ~SpoolWatch();  // stops the watcher's thread
  SpoolWatch(const SpoolWatch&) = delete;
  SpoolWatch& operator=(const SpoolWatch&) = delete;

  // Hands the events queued so far to the tables; false when the watcher's
  // thread does not answer within a second or by `until` (busy listing a big
  // queue), has ended or has no inotify: then no table is to be trusted for
  // this scan. A thread that ended is started again here.
  bool Sync(
      std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());
  // What ScanQueue(nullptr, dir, options) would give now, from the table; none
  // while the table is not built (nor for a pool or a memo in `options`, which
  // a listing has and the table does not need). Counts alone come from any
  // table of the directory. With `name` false, a queue that no table serves is
  // not named: a scan that wants less than the usual one builds no table of
  // its own.
  std::optional<QueueStats> Stats(const std::string& dir, const ScanOptions& options,
                                  bool name = true);

  // Whether every queue named so far has a table; for tests to wait on.
  bool Live() const;
  // Whether a table did not fit the budget since the last call: memory that
  // others hold for the time the tables do not answer may make room.
  bool TakeOverBudget() { return over_budget_.exchange(false); }
  // An event as if the kernel had sent it (say IN_Q_OVERFLOW, which an
  // unprivileged test cannot cause), handled on the watcher's thread; with
  // `dir`, from that watched directory's watch instead of `event.wd`.
  void Inject(const platform::watch::Event& event, const std::string& dir = {});
  // Builds the tables again now, on the watcher's thread.
  void ReconcileSoon();
  // Makes the watcher's thread throw from its next tick, as a failed read or
  // a callback's exception would end it.
  void InjectFailure();

 private:
  struct Entry;
  struct Queue;
  struct Dir {
    platform::UniqueFd fd;
    dev_t dev = 0;
    std::string below;  // its path below its queue's directory
    // Queue, depth below its directory; -1: the directory holding it.
    std::vector<std::pair<Queue*, int>> users;
  };
  struct Moved;
  struct Probe;
  using Clock = std::chrono::steady_clock;

  Clock::time_point Tick();
  // The callbacks of a watcher's thread.
  platform::watch::Watcher::Callbacks Callbacks();
  // Starts a watcher in place of one whose thread ended; logs why.
  void Restart() REQUIRES(watcher_mu_);
  // `q`'s interner is full: a new generation for its kind, and `q` built again.
  void NamesFull(Queue& q);
  std::shared_ptr<Names> NamesOf(Queue& q);
  void OnEvent(const platform::watch::Event& event);
  // Refreshes the files written since the last call.
  void LookAtWritten();
  void OnFileEvent(Queue& q, const Dir& dir, const platform::watch::Event& event);
  // Looks at `name` in `dir` again: its status and its head, unless it is the
  // file `moved` here was read from.
  void Refresh(Queue& q, const Dir& dir, std::string_view name, const Entry* moved = nullptr);
  enum class Keep {
    kUnchanged,  // the same file, settled and unchanged since it was read
    kSameFile,   // the same file, as it was read: later writes come as events
  };
  // What a listing makes of `name`; a file that is still as `known` says, by
  // `keep`, is not read again.
  Probe Look(Queue& q, int dir_fd, std::string_view name, const Entry* known,
             Keep keep = Keep::kUnchanged);
  // The file's stamp, settled when its ctime is older than the settle time.
  FileStamp Stamp(const struct stat& st) const;
  // With `link`, also tells `q`'s followers, and `q` itself, whether the file
  // has a partner; a listing leaves that to its end.
  void Apply(Queue& q, std::uint64_t key, const Probe& p, bool link = true);
  // The queues named so far.
  std::vector<Queue*> Queues() const;
  // The current generation of interned names for `q`'s kind of head.
  std::shared_ptr<Names>& CurrentNames(const Queue& q);
  void Reconcile(Queue& q);
  // Drops `q` from the directories its last listing did not watch.
  void Forget(Queue& q);
  platform::Error ListDir(Queue& q, platform::UniqueFd fd, int depth, const std::string& path);
  // Watches the directory open as `fd` for `q`; its watch descriptor.
  platform::Result<int> Watch(Queue& q, int fd, int depth, const std::string& path);
  void Stale(Queue& q);
  void OverCap(Queue& q, std::string_view why);
  // Files at the same place below two queue directories have the same key.
  std::uint64_t Key(std::string_view below, std::string_view name) const;
  // Forgets `key` in `q`; whether it was there.
  bool Erase(Queue& q, std::uint64_t key, Entry* out = nullptr);
  // Tells the followers of `q` whether their file of `key` now has a partner.
  void Partner(Queue& q, std::uint64_t key, bool present);
  // Links every entry of `f` with its partner's table anew.
  void Relink(Queue& f);

  MemoBudget& budget_;
  const std::chrono::nanoseconds reconcile_;
  const std::chrono::nanoseconds settle_;
  const std::uint64_t seed_;
  // Replaced by Restart() once its thread has ended; its thread reaches it
  // through running_, which is null while it is replaced.
  mutable platform::sync::SharedMutex watcher_mu_;
  std::unique_ptr<platform::watch::Watcher> watcher_ GUARDED_BY(watcher_mu_);
  std::atomic<platform::watch::Watcher*> running_{nullptr};
  Clock::time_point restart_after_ GUARDED_BY(watcher_mu_){};
  Clock::duration restart_wait_ GUARDED_BY(watcher_mu_){};
  std::atomic<bool> fail_next_tick_{false};
  std::atomic<bool> over_budget_{false};

  mutable platform::sync::Mutex mu_;
  // Named by Stats(); never removed, so a pointer stays valid.
  std::deque<std::unique_ptr<Queue>> queues_ GUARDED_BY(mu_);
  std::vector<platform::watch::Event> injected_ GUARDED_BY(mu_);
  std::vector<std::string> injected_names_ GUARDED_BY(mu_);
  std::vector<std::string> injected_dirs_ GUARDED_BY(mu_);
  bool reconcile_all_ GUARDED_BY(mu_) = false;

  // The watcher's thread's own.
  std::map<int, Dir> dirs_;
  std::deque<Moved> moved_;  // moved out, not yet in
  struct Written {
    Queue* q;
    int wd;
    std::string name;
  };
  std::vector<Written> written_;  // to be looked at, once each
  std::vector<std::pair<Queue*, std::uint64_t>> written_keys_;
  bool said_watch_limit_ = false;
  bool said_over_cap_ = false;
  std::vector<int> watched_;  // by the listing under way
  std::size_t listed_ = 0;    // for handing events over during a listing
  // The current generation of interned keys, per kind of head.
  std::shared_ptr<Names> domain_names_, status_names_;
  std::vector<char> head_;
  std::vector<std::string> scratch_;
  std::vector<std::string_view> keys_;
};

}  // namespace mailgauge::spool
