// Random operations on a temporary spool, as Postfix and an operator make
// them, with the queue watch held at each quiet point to a fresh listing, the
// listing to a plain model of the files, and a listing through a memo to one
// without. A failure names the seed, the operation and the last ones done.
//
// CI runs the fixed rows below. MAILGAUGE_MODEL_SECONDS=<s> runs random seeds
// for that long (from MAILGAUGE_MODEL_SEED=<n> when given, counting up), and
// MAILGAUGE_MODEL_SEED=<n> alone runs that one seed: each prints its seed and
// how many operations of each kind it ran.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/log_capture.h"
#include "../support/queue_record.h"
#include "../support/spool_fixture.h"
#include "../support/temp_dir.h"
#include "spool/head_memo.h"
#include "spool/queue_scan.h"
#include "spool/queue_watch.h"

namespace mailgauge::spool {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testsupport::QueueRecord;
using testsupport::Render;

constexpr ArrivalTime kNow{std::chrono::seconds(1'800'000'000)};
constexpr long kT = 1'800'000'000;
// Summaries compared whole: a spool here holds far fewer domains than the
// summaries count exactly.
constexpr std::size_t kAllKeys = 1'000'000;
// A watch that must answer gets this long after the operations stop.
constexpr std::chrono::seconds kDeadline{60};
// The budget that the watch must manage with: this many times what the spool
// needs (tables with their free slots and growth, interned text of the files
// present). Below it, giving nothing is allowed.
constexpr std::int64_t kRoomFactor = 3;
// Each restart of a failed watcher waits twice as long as the last; more
// would outlast the deadline.
constexpr int kMaxFailures = 2;
constexpr std::size_t kRecentOps = 20;
constexpr int kQuietScrapes = 8;

// These two let the test build against an engine from before them, to show
// that it fails there.
template <class O>
void CountStatusesOnlyIfIn(O& options, const std::string& dir) {
  if constexpr (requires { options.statuses_if_in; }) options.statuses_if_in = dir;
}
template <class W>
bool InjectFailure(W& watch) {
  if constexpr (requires { watch.InjectFailure(); }) {
    watch.InjectFailure();
    return true;
  } else {
    return false;
  }
}

enum Kind {
  kCreate,
  kJunk,
  kRewrite,
  kAddRecipient,
  kMarkDone,
  kRedate,
  kDelayLog,
  kMove,
  kRenameOver,
  kMoveHash,
  kUnlink,
  kMkdir,
  kRmdir,
  kQueueAway,
  kQueueBack,
  kMoveOut,
  kMoveIn,
  kOverflow,
  kReconcile,
  kFailure,
  kScrape,
  kKinds
};
constexpr std::array<const char*, kKinds> kKindNames = {
    "create",     "junk",        "rewrite",   "add-recipient", "mark-done", "redate",  "delay-log",
    "move",       "rename-over", "move-hash", "unlink",        "mkdir",     "rmdir",   "queue-away",
    "queue-back", "move-out",    "move-in",   "overflow",      "reconcile", "failure", "scrape"};

struct Params {
  std::int64_t budget = 128 << 20;
  bool incoming_domains = false;
  bool active_domains = true;
  bool deferred_domains = false;
  bool statuses = true;       // defer/ read for its statuses
  bool only_deferred = true;  // a delay log's statuses count while its message is deferred
  bool counts_too = false;    // counts alone, served by the tables that read more
  int max_files = 120;
  double new_domain = 0.5;  // the chance that a recipient's domain is new
  int domain_padding = 20;  // up to this many bytes more per new domain
  int max_recipients = 4;
  bool churn = false;   // mostly files made, rewritten and removed
  bool disrupt = true;  // overflows, reconciles, failures, directories made and moved
  // A quiet point whose watch gives nothing asks for a reconcile instead of
  // waiting for the retry; seeds without it hold the watch to its own retries.
  bool hasten = true;
  int ops = 400;
  int quiet_every = 30;  // operations between quiet points, on average

  static Params Draw(std::uint64_t seed) {
    std::mt19937_64 r(seed ^ 0x5EEDull);
    Params p;
    const std::int64_t budgets[] = {4 << 10, 64 << 10, 400'000, 128 << 20, 128 << 20};
    p.budget = budgets[r() % std::size(budgets)];
    do {
      p.incoming_domains = r() % 2;
      p.active_domains = r() % 2;
      p.deferred_domains = r() % 2;
    } while (!p.incoming_domains && !p.active_domains && !p.deferred_domains);
    p.statuses = r() % 4 != 0;
    p.only_deferred = r() % 3 != 0;
    p.counts_too = r() % 2;
    const int sizes[] = {30, 120, 300};
    p.max_files = sizes[r() % std::size(sizes)];
    p.new_domain = 0.2 + 0.7 * static_cast<double>(r() % 100) / 100;
    p.domain_padding = static_cast<int>(r() % 60);
    const int recipients[] = {1, 4, 8};
    p.max_recipients = recipients[r() % std::size(recipients)];
    p.churn = r() % 5 == 0;
    p.disrupt = r() % 4 != 0;
    p.hasten = r() % 3 != 0;
    p.ops = 300 + static_cast<int>(r() % 300);
    p.quiet_every = 5 + static_cast<int>(r() % 60);
    return p;
  }

  std::string Describe() const {
    std::ostringstream out;
    out << "budget " << budget << ", domain queues" << (incoming_domains ? " incoming" : "")
        << (active_domains ? " active" : "") << (deferred_domains ? " deferred" : "")
        << ", statuses " << statuses << ", only deferred " << only_deferred << ", counts too "
        << counts_too << ", max files " << max_files << ", new domains " << new_domain
        << ", padding " << domain_padding << ", recipients " << max_recipients << ", churn "
        << churn << ", disrupt " << disrupt << ", hasten " << hasten << ", ops " << ops
        << ", quiet every " << quiet_every;
    return out.str();
  }
};

struct Layout {
  std::string name;
  std::string dir;  // below the spool
  ScanOptions options;
  std::string also;  // another queue directory its figures depend on
};

// What the model knows of a file: enough to write it again and to know what
// a listing counts.
struct File {
  enum Type { kMessage, kDelayLog, kOther } type = kMessage;
  long arrival = 0;
  std::vector<std::string> recipients;
  std::vector<bool> done;
  std::vector<std::string> statuses;
  std::string body;
};

std::string MessageBody(const File& f) {
  std::string body = QueueRecord('C', "             308              12                1") +
                     QueueRecord('T', std::to_string(f.arrival) + " 0") +
                     QueueRecord('S', "s@example.org");
  for (std::size_t i = 0; i < f.recipients.size(); ++i) {
    body += QueueRecord(f.done[i] ? 'D' : 'R', f.recipients[i]);
  }
  return body + QueueRecord('M', "") + std::string(100, 'x');
}

std::string DomainOf(const std::string& recipient) {
  std::size_t at = recipient.rfind('@');
  return at == std::string::npos ? "local" : recipient.substr(at + 1);
}

std::string Top(const std::string& path) { return path.substr(0, path.find('/')); }
std::string Parent(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string Base(const std::string& path) { return path.substr(path.rfind('/') + 1); }

class ModelRun {
 public:
  ModelRun(std::uint64_t seed, const Params& params)
      : seed_(seed), p_(params), random_(seed), budget_(p_.budget), memo_budget_(p_.budget) {
    ScanOptions ages;
    ages.ages = true;
    ScanOptions domains = ages;
    domains.insight.domains = true;
    ScanOptions hashed_ages = ages;
    hashed_ages.descend = true;
    ScanOptions hashed_domains = domains;
    hashed_domains.descend = true;
    ScanOptions counts;
    ScanOptions hashed_counts;
    hashed_counts.descend = true;
    ScanOptions reasons = hashed_counts;
    reasons.insight.statuses = true;
    if (p_.only_deferred) CountStatusesOnlyIfIn(reasons, Path("deferred"));
    layouts_ = {{"incoming", "incoming", p_.incoming_domains ? domains : ages, ""},
                {"active", "active", p_.active_domains ? domains : ages, ""},
                {"deferred", "deferred", p_.deferred_domains ? hashed_domains : hashed_ages, ""},
                {"hold", "hold", ages, ""},
                {"defer flat", "defer", counts, ""},
                {"defer hashed", "defer", p_.statuses ? reasons : hashed_counts,
                 p_.statuses && p_.only_deferred ? "deferred" : ""}};
    // Served by the tables that read more, when those are named first.
    if (p_.counts_too) {
      layouts_.push_back({"active counts", "active", counts, ""});
      layouts_.push_back({"deferred counts", "deferred", hashed_counts, ""});
    }
    // The order in which the watch is first asked for them.
    std::shuffle(layouts_.begin(), layouts_.end(), random_);
    for (Layout& l : layouts_) l.options.now = kNow;
    for (std::size_t i = 0; i < layouts_.size(); ++i) {
      memos_.push_back(std::make_unique<HeadMemo>(memo_budget_));
    }
    peak_.assign(layouts_.size(), 0);
    for (const char* d : {"incoming", "active", "hold", "deferred", "defer", "away", "outside"}) {
      fs::create_directories(spool_.path() / d);
    }
    for (const char* q : {"deferred/", "defer/"}) {
      for (int h = 0; h < 4; ++h) MakeDir(q + std::to_string(h));
    }
    weights_.fill(0);
    weights_[kCreate] = 10;
    weights_[kJunk] = 0.7;
    weights_[kRewrite] = 3;
    weights_[kAddRecipient] = 2;
    weights_[kMarkDone] = 3;
    weights_[kRedate] = 1;
    weights_[kDelayLog] = 4;
    weights_[kMove] = 12;
    weights_[kRenameOver] = 1;
    weights_[kMoveHash] = 2;
    weights_[kUnlink] = 7;
    weights_[kMoveOut] = 0.7;
    weights_[kMoveIn] = 1;
    weights_[kScrape] = 3;
    if (p_.churn) {
      weights_[kCreate] = 40;
      weights_[kRewrite] = 10;
      weights_[kUnlink] = 30;
    }
    if (p_.disrupt) {
      weights_[kMkdir] = 0.5;
      weights_[kRmdir] = 0.5;
      weights_[kQueueAway] = 0.2;
      weights_[kQueueBack] = 2;
      weights_[kOverflow] = 0.4;
      weights_[kReconcile] = 0.4;
      weights_[kFailure] = 0.15;
    }
  }

  // Runs the operations; what went wrong, or nothing.
  std::string Run() {
    try {
      for (int i = 0; i < p_.max_files / 2; ++i) Create(false);
      Recount();
      watch_ =
          std::make_unique<SpoolWatch>(budget_, std::chrono::hours(1), std::chrono::nanoseconds(0));
      if (std::string failed = QuietPoint(); !failed.empty()) return failed;
      for (op_ = 1; op_ <= p_.ops; ++op_) {
        Step();
        Recount();
        if (Chance(1.0 / p_.quiet_every) || op_ == p_.ops) {
          if (std::string failed = QuietPoint(); !failed.empty()) return failed;
        }
      }
      watch_.reset();
      memos_.clear();
      if (budget_.Left() != p_.budget || memo_budget_.Left() != p_.budget) {
        return Report("the budget is not whole once the watch and the memos are gone: " +
                      std::to_string(budget_.Left()) + " and " +
                      std::to_string(memo_budget_.Left()) + " of " + std::to_string(p_.budget));
      }
    } catch (const std::exception& e) {
      return Report(std::string("an operation failed: ") + e.what());
    }
    return {};
  }

  std::string Counts() const {
    std::ostringstream out;
    auto ms = [](Clock::duration d) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    out << p_.Describe() << "\n  " << p_.ops << " operations, " << quiet_points_
        << " quiet points waiting " << ms(waited_) << " ms (at most " << ms(longest_wait_)
        << " ms), " << held_ << " with room for the tables, " << quiet_opens_
        << " files opened in their scrapes; " << compared_ << " tables equal to a listing, "
        << absent_ << " absent; " << domains_.size() << " domains; the log says "
        << Said("built from a listing") << " builds, " << Said("interned names are full")
        << " with the interned names full, " << Said("the watcher stopped") << " restarts;";
    for (int k = 0; k < kKinds; ++k) {
      if (counts_[k] > 0) out << " " << kKindNames[k] << "=" << counts_[k];
    }
    return out.str();
  }

 private:
  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(random_) < p; }
  std::size_t Pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
  }
  template <class C>
  const typename C::value_type& PickOf(const C& c) {
    return *std::next(c.begin(), static_cast<std::ptrdiff_t>(Pick(c.size())));
  }

  void Did(Kind kind, const std::string& what) {
    ++counts_[kind];
    recent_.push_back("#" + std::to_string(op_) + " " + kKindNames[kind] + " " + what);
    if (recent_.size() > kRecentOps) recent_.pop_front();
  }

  int Said(std::string_view what) const {
    std::string text = log_.Text();
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      ++n;
    }
    return n;
  }

  std::string Report(const std::string& what) const {
    std::ostringstream out;
    out << "seed " << seed_ << " (" << p_.Describe() << "), at operation " << op_ << " of "
        << p_.ops << ": " << what << "\nspool needs about " << Need()
        << " bytes; the last operations:\n";
    for (const std::string& r : recent_) out << "  " << r << "\n";
    std::string log = log_.Text();
    if (log.size() > 3000) log = "..." + log.substr(log.size() - 3000);
    out << "log:\n" << log;
    return out.str();
  }

  // --- The spool.

  std::string Path(const std::string& rel) const { return spool_.Path(rel); }
  bool Present(const std::string& rel) const { return !away_.contains(Top(rel)); }
  // Whether a table could be built: a queue whose directory is away, or
  // whose figures depend on one that is, is listed at each scrape instead.
  bool Answerable(const Layout& l) const {
    return Present(l.dir) && (l.also.empty() || Present(l.also));
  }

  void MakeDir(const std::string& rel) {
    fs::create_directory(spool_.path() / rel);
    hash_dirs_.insert(rel);
  }
  void WriteWhole(const std::string& rel, const std::string& body) {
    std::ofstream out(spool_.path() / rel, std::ios::binary | std::ios::trunc);
    out << body;
    if (!out.flush()) throw std::runtime_error("cannot write " + rel);
  }
  // Changes `old` into `body`, of the same size, by writing over the bytes
  // that differ, as Postfix updates a record.
  void WriteInPlace(const std::string& rel, const std::string& old, const std::string& body) {
    std::size_t first = 0;
    while (first < body.size() && old[first] == body[first]) ++first;
    if (first == body.size()) return;
    std::size_t last = body.size();
    while (old[last - 1] == body[last - 1]) --last;
    int fd = ::open(Path(rel).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + rel);
    ssize_t n = ::pwrite(fd, body.data() + first, last - first, static_cast<off_t>(first));
    ::close(fd);
    if (n != static_cast<ssize_t>(last - first)) throw std::runtime_error("cannot write " + rel);
  }
  void Rename(const std::string& from, const std::string& to) {
    fs::rename(spool_.path() / from, spool_.path() / to);
  }

  std::string NewDomain() {
    std::string d = "n" + std::to_string(domains_.size());
    if (p_.domain_padding > 0) {
      d += "-" + std::string(Pick(static_cast<std::size_t>(p_.domain_padding)), 'p');
    }
    domains_.push_back(d + ".example");
    return domains_.back();
  }
  std::string Recipient() {
    if (Chance(0.02)) return "root";  // no domain: local
    std::string domain = domains_.empty() || Chance(p_.new_domain) ? NewDomain() : PickOf(domains_);
    // The same domain in capitals is the same key.
    if (Chance(0.03)) std::transform(domain.begin(), domain.end(), domain.begin(), ::toupper);
    return "u" + std::to_string(Pick(1000)) + "@" + domain;
  }
  std::string Status() {
    static const char* kKnown[] = {"4.4.1", "4.7.0", "5.1.1", "4.2.2", "5.7.1"};
    if (Chance(0.05)) return "garbage";
    if (Chance(0.2)) return "4." + std::to_string(Pick(1000)) + "." + std::to_string(Pick(1000));
    return kKnown[Pick(std::size(kKnown))];
  }
  long Arrival() {
    // Now and then one after the collection, which carries no age.
    if (Chance(0.03)) return kT + static_cast<long>(Pick(100'000));
    return kT - static_cast<long>(Pick(200'000));
  }

  // A hash directory of `queue` for a file, made first when there is none;
  // deferred files may also lie in the queue directory itself.
  std::string HashDir(const std::string& queue) {
    std::vector<std::string> dirs;
    for (const std::string& d : hash_dirs_) {
      if (Top(d) == queue) dirs.push_back(d);
    }
    if (queue == "deferred" && Chance(0.05)) return queue;
    if (dirs.empty()) {
      MakeDir(queue + "/" + std::to_string(Pick(8)));
      return HashDir(queue);
    }
    return PickOf(dirs);
  }
  std::string QueueDir(const std::string& queue) {
    return queue == "deferred" || queue == "defer" ? HashDir(queue) : queue;
  }

  std::vector<std::string> Files(File::Type type) const {
    std::vector<std::string> out;
    for (const auto& [rel, f] : files_) {
      if (f.type == type && Present(rel)) out.push_back(rel);
    }
    return out;
  }

  void Create(bool counted = true) {
    static const char* kQueues[] = {"incoming", "incoming", "incoming", "incoming",
                                    "incoming", "active",   "hold",     "deferred"};
    std::string queue = kQueues[Pick(std::size(kQueues))];
    if (!Present(queue)) queue = "incoming";
    if (!Present(queue)) return;
    File f;
    f.arrival = Arrival();
    for (std::size_t n = 1 + Pick(static_cast<std::size_t>(p_.max_recipients)); n > 0; --n) {
      f.recipients.push_back(Recipient());
      f.done.push_back(false);
    }
    f.body = MessageBody(f);
    std::string rel = QueueDir(queue) + "/" + NextId();
    WriteWhole(rel, f.body);
    if (counted) Did(kCreate, rel);
    files_[rel] = std::move(f);
  }
  std::string NextId() {
    std::ostringstream id;
    id << std::hex << std::uppercase << 0x4F000 + next_id_++;
    return id.str();
  }

  // --- One random operation.

  void Step() {
    for (int tries = 0; tries < 20; ++tries) {
      std::discrete_distribution<int> kind(weights_.begin(), weights_.end());
      if (Try(static_cast<Kind>(kind(random_)))) return;
    }
    Did(kScrape, "(nothing else applied)");
    Scrape();
  }

  // Whether `kind` applied to the spool as it is.
  bool Try(Kind kind) {
    switch (kind) {
      case kCreate: {
        if (static_cast<int>(files_.size()) >= p_.max_files) return Try(kUnlink);
        Create();
        return true;
      }
      case kJunk: {
        if (!Present("incoming")) return false;
        File f;
        f.type = File::kOther;
        // Empty, cut inside a record, or not a queue file at all.
        switch (Pick(3)) {
          case 0:
            break;
          case 1:
            f.body = QueueRecord('C', "1") + std::string(1, 'T') + "\x7f";
            break;
          default:
            f.body = std::string(Pick(600), 'z');
        }
        std::string rel = "incoming/" + NextId();
        WriteWhole(rel, f.body);
        Did(kJunk, rel + " of " + std::to_string(f.body.size()) + " bytes");
        files_[rel] = std::move(f);
        return true;
      }
      case kRewrite:
      case kAddRecipient: {
        std::vector<std::string> c = Files(File::kMessage);
        if (c.empty()) return false;
        const std::string& rel = PickOf(c);
        File& f = files_[rel];
        if (kind == kRewrite) {
          for (std::string& r : f.recipients) {
            if (Chance(0.5)) r = Recipient();
          }
        } else {
          f.recipients.push_back(Recipient());
          f.done.push_back(false);
        }
        f.body = MessageBody(f);
        WriteWhole(rel, f.body);
        Did(kind, rel);
        return true;
      }
      case kMarkDone:
      case kRedate: {
        std::vector<std::string> c = Files(File::kMessage);
        if (c.empty()) return false;
        const std::string& rel = PickOf(c);
        File& f = files_[rel];
        std::string old = f.body;
        std::string what = rel;
        if (kind == kMarkDone) {
          std::vector<std::size_t> pending;
          for (std::size_t i = 0; i < f.done.size(); ++i) {
            if (!f.done[i]) pending.push_back(i);
          }
          if (pending.empty()) return false;
          std::size_t i = PickOf(pending);
          f.done[i] = true;
          what += " " + f.recipients[i];
        } else {
          // The same number of digits: the size stays.
          f.arrival = Arrival();
          what += " to " + std::to_string(f.arrival);
        }
        f.body = MessageBody(f);
        WriteInPlace(rel, old, f.body);
        Did(kind, what);
        return true;
      }
      case kDelayLog: {
        if (!Present("defer")) return false;
        std::vector<std::string> c = Files(File::kDelayLog);
        std::string rel;
        if (c.empty() || Chance(0.4)) {
          // The log of a deferred message, or of one long gone.
          std::vector<std::string> deferred;
          for (const std::string& m : Files(File::kMessage)) {
            if (Top(m) == "deferred") deferred.push_back(m);
          }
          if (deferred.empty() || Chance(0.2)) {
            rel = HashDir("defer") + "/" + NextId();
          } else {
            // Where Postfix puts it, at its message's place below defer/;
            // now and then elsewhere.
            std::string message = PickOf(deferred);
            std::string below = message.substr(std::string("deferred").size());
            rel = "defer" + below;
            if (!hash_dirs_.contains(Parent(rel)) || Chance(0.1)) {
              rel = HashDir("defer") + "/" + Base(message);
            }
          }
        } else {
          rel = PickOf(c);
        }
        File& f = files_[rel];
        f.type = File::kDelayLog;
        std::string add;
        std::string what = rel;
        for (std::size_t n = 1 + Pick(2); n > 0; --n) {
          f.statuses.push_back(Status());
          add += testsupport::DelayLog(f.statuses.back());
          what += " " + f.statuses.back();
        }
        std::ofstream out(spool_.path() / rel, std::ios::binary | std::ios::app);
        out << add;
        if (!out.flush()) throw std::runtime_error("cannot append to " + rel);
        f.body += add;
        Did(kDelayLog, what);
        return true;
      }
      case kMove:
      case kRenameOver: {
        std::vector<std::string> c = Files(File::kMessage);
        if (c.empty()) return false;
        std::string from = PickOf(c);
        std::string queue = Top(from);
        static const std::map<std::string, std::vector<std::string>> kNext = {
            {"incoming", {"active"}},
            {"active", {"deferred", "deferred", "hold"}},
            {"deferred", {"active", "hold"}},
            {"hold", {"active", "deferred"}}};
        std::string to_queue = PickOf(kNext.at(queue));
        if (!Present(to_queue)) return false;
        std::string to;
        if (kind == kRenameOver) {
          std::vector<std::string> over;
          for (const std::string& m : c) {
            if (Top(m) == to_queue) over.push_back(m);
          }
          if (over.empty()) return false;
          to = PickOf(over);
        } else {
          to = QueueDir(to_queue) + "/" + Base(from);
        }
        Rename(from, to);
        Did(kind, from + " -> " + to);
        files_[to] = std::move(files_[from]);
        files_.erase(from);
        return true;
      }
      case kMoveHash: {
        std::vector<std::string> c;
        for (const auto& [rel, f] : files_) {
          if ((Top(rel) == "deferred" || Top(rel) == "defer") && Present(rel)) c.push_back(rel);
        }
        if (c.empty()) return false;
        std::string from = PickOf(c);
        std::string to = HashDir(Top(from)) + "/" + Base(from);
        if (to == from || files_.contains(to)) return false;
        Rename(from, to);
        Did(kMoveHash, from + " -> " + to);
        files_[to] = std::move(files_[from]);
        files_.erase(from);
        return true;
      }
      case kUnlink: {
        std::vector<std::string> c;
        for (const auto& [rel, f] : files_) {
          if (Present(rel)) c.push_back(rel);
        }
        if (c.empty()) return false;
        std::string rel = PickOf(c);
        fs::remove(spool_.path() / rel);
        files_.erase(rel);
        Did(kUnlink, rel);
        return true;
      }
      case kMkdir: {
        std::string queue = Chance(0.5) ? "deferred" : "defer";
        std::string rel = queue + "/" + std::to_string(Pick(8));
        if (!Present(queue) || hash_dirs_.contains(rel)) return false;
        MakeDir(rel);
        Did(kMkdir, rel);
        return true;
      }
      case kRmdir: {
        std::vector<std::string> c;
        for (const std::string& d : hash_dirs_) {
          if (Present(d)) c.push_back(d);
        }
        if (c.empty()) return false;
        std::string rel = PickOf(c);
        fs::remove_all(spool_.path() / rel);
        hash_dirs_.erase(rel);
        std::size_t gone =
            std::erase_if(files_, [&](const auto& kv) { return kv.first.starts_with(rel + "/"); });
        Did(kRmdir, rel + " with " + std::to_string(gone) + " files");
        return true;
      }
      case kQueueAway: {
        static const char* kQueues[] = {"incoming", "active", "hold", "deferred", "defer"};
        std::string queue = kQueues[Pick(std::size(kQueues))];
        if (!Present(queue)) return false;
        Rename(queue, "away/" + queue);
        away_.insert(queue);
        Did(kQueueAway, queue);
        return true;
      }
      case kQueueBack: {
        if (away_.empty()) return false;
        std::string queue = PickOf(away_);
        Rename("away/" + queue, queue);
        away_.erase(queue);
        Did(kQueueBack, queue);
        return true;
      }
      case kMoveOut: {
        std::vector<std::string> c = Files(File::kMessage);
        if (c.empty()) return false;
        std::string from = PickOf(c);
        std::string to = "outside/" + Base(from);
        Rename(from, to);
        outside_[to] = std::move(files_[from]);
        files_.erase(from);
        Did(kMoveOut, from);
        return true;
      }
      case kMoveIn: {
        if (outside_.empty()) return false;
        static const char* kQueues[] = {"incoming", "active", "hold", "deferred"};
        std::string queue = kQueues[Pick(std::size(kQueues))];
        if (!Present(queue)) return false;
        auto it = std::next(outside_.begin(), static_cast<std::ptrdiff_t>(Pick(outside_.size())));
        std::string to = QueueDir(queue) + "/" + Base(it->first);
        if (files_.contains(to)) return false;
        Rename(it->first, to);
        files_[to] = std::move(it->second);
        outside_.erase(it);
        Did(kMoveIn, to);
        return true;
      }
      case kOverflow:
        watch_->Inject({-1, IN_Q_OVERFLOW, 0, {}});
        Did(kOverflow, "");
        return true;
      case kReconcile:
        watch_->ReconcileSoon();
        Did(kReconcile, "");
        return true;
      case kFailure:
        if (failures_ >= kMaxFailures || !InjectFailure(*watch_)) return false;
        ++failures_;
        Did(kFailure, "");
        return true;
      case kScrape:
        Did(kScrape, "");
        Scrape();
        return true;
      case kKinds:
        break;
    }
    return false;
  }

  // A scrape between operations: what it gives is not held to anything, as
  // the events of the last operations may still be on their way.
  void Scrape() {
    bool fresh = watch_->Sync();
    for (const Layout& l : layouts_) {
      if (fresh) (void)watch_->Stats(Path(l.dir), l.options);
    }
  }

  // --- What the model says a listing gives.

  bool InScope(const Layout& l, const std::string& rel) const {
    if (!rel.starts_with(l.dir + "/")) return false;
    return l.options.descend || rel.find('/', l.dir.size() + 1) == std::string::npos;
  }

  // The files in each layout's scope, and the most there ever were, on which
  // the size of its table depends.
  void Recount() {
    for (std::size_t i = 0; i < layouts_.size(); ++i) {
      std::size_t n = 0;
      for (const auto& [rel, f] : files_) n += InScope(layouts_[i], rel) ? 1 : 0;
      peak_[i] = std::max(peak_[i], n);
    }
  }

  // Bytes of budget the watch needs for the spool as it is: each table at its
  // largest with its free slots, twice over while it grows, and the interned
  // text of the domains and statuses of the files present.
  std::int64_t Need() const {
    std::int64_t bytes = 0;
    for (std::size_t i = 0; i < layouts_.size(); ++i) {
      auto slots = std::max<std::int64_t>(64, static_cast<std::int64_t>(peak_[i] * 3 / 2) + 2);
      bytes += 2 * slots * 32;
    }
    std::set<std::string> keys;
    std::set<std::vector<std::string>> outcomes;
    for (const auto& [rel, f] : files_) {
      std::vector<std::string> outcome;
      if (f.type == File::kDelayLog) {
        outcome = f.statuses;
      } else if (f.type == File::kMessage) {
        for (std::size_t i = 0; i < f.recipients.size(); ++i) {
          if (!f.done[i]) outcome.push_back(DomainOf(f.recipients[i]));
        }
      } else {
        outcome = {"unknown"};
      }
      keys.insert(outcome.begin(), outcome.end());
      outcomes.insert(outcome);
    }
    for (const std::string& k : keys) bytes += static_cast<std::int64_t>(k.size()) + 64;
    for (const auto& o : outcomes) bytes += 8 * static_cast<std::int64_t>(o.size()) + 64;
    return bytes;
  }

  // --- A quiet point: every operation done, nothing moving.

  std::string QuietPoint() {
    ++quiet_points_;
    const bool room = kRoomFactor * Need() <= p_.budget;
    std::vector<std::string> listed;
    for (std::size_t i = 0; i < layouts_.size(); ++i) {
      const Layout& l = layouts_[i];
      QueueStats s = ScanQueue(nullptr, Path(l.dir), l.options);
      std::int64_t count = 0;
      std::int64_t size = 0;
      for (const auto& [rel, f] : files_) {
        if (!InScope(l, rel)) continue;
        ++count;
        size += static_cast<std::int64_t>(f.body.size());
      }
      if (Present(l.dir) && (s.error || s.count != count || s.size != size)) {
        return Report(l.name + ": the listing gives " + Render(s) + "the model " +
                      std::to_string(count) + " files of " + std::to_string(size) + " bytes");
      }
      if (!Present(l.dir) && !s.error) return Report(l.name + ": listed while away");
      listed.push_back(Render(s, kAllKeys));
      ScanOptions with_memo = l.options;
      with_memo.memo = memos_[i].get();
      std::string memoed = Render(ScanQueue(nullptr, Path(l.dir), with_memo), kAllKeys);
      if (memoed != listed.back()) {
        return Report(l.name + ": a listing with a memo differs from one without:\nmemo    " +
                      memoed + "without " + listed.back());
      }
    }
    const Clock::time_point start = Clock::now();
    Clock::time_point hastened = start;
    for (;;) {
      const Clock::time_point now = Clock::now();
      std::string diff;
      bool missing = false;  // a table that must answer does not
      bool fresh = watch_->Sync();
      std::vector<bool> answered(layouts_.size());
      for (std::size_t i = 0; i < layouts_.size(); ++i) {
        const Layout& l = layouts_[i];
        std::optional<QueueStats> kept =
            fresh ? watch_->Stats(Path(l.dir), l.options) : std::nullopt;
        answered[i] = kept.has_value();
        if (kept) {
          std::string watched = Render(*kept, kAllKeys);
          if (watched != listed[i]) {
            diff += l.name + ":\nlisted  " + listed[i] + "watched " + watched;
          }
          continue;
        }
        if (!Answerable(l)) continue;
        // Short of budget, giving nothing is an answer.
        if (room) {
          missing = true;
          diff += l.name + ": no table, with " + std::to_string(p_.budget) + " bytes of budget\n";
        }
      }
      if (diff.empty()) {
        for (std::size_t i = 0; i < layouts_.size(); ++i) ++(answered[i] ? compared_ : absent_);
        held_ += room ? 1 : 0;
        waited_ += now - start;
        longest_wait_ = std::max(longest_wait_, now - start);
        return QuietScrapes();
      }
      if (now - start > kDeadline) {
        return Report("the watch disagrees with a listing after " +
                      std::to_string(kDeadline.count()) + " s:\n" + diff);
      }
      // Only for a table that is not there: one that answers wrong must
      // stay wrong, not be built again.
      if (p_.hasten && missing && now - hastened > std::chrono::milliseconds(100)) {
        watch_->ReconcileSoon();
        hastened = now;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Scrapes of a quiet spool open no file more than twice (a build under
  // way and a retry falling due): a table built again at each scrape would
  // open its first files each time.
  std::string QuietScrapes() {
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return Report("inotify_init1 failed");
    std::vector<std::string> dirs;
    for (const char* q : {"incoming", "active", "hold", "deferred", "defer"}) {
      if (Present(q)) dirs.push_back(q);
    }
    for (const std::string& d : hash_dirs_) {
      if (Present(d)) dirs.push_back(d);
    }
    for (const std::string& d : dirs) {
      if (::inotify_add_watch(fd, Path(d).c_str(), IN_OPEN) < 0) {
        ::close(fd);
        return Report("cannot watch " + d + " for opens");
      }
    }
    for (int i = 0; i < kQuietScrapes; ++i) Scrape();
    std::map<std::pair<int, std::string>, int> opens;
    bool overflowed = false;
    alignas(struct inotify_event) char buf[64 * 1024];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
        overflowed = overflowed || (e->mask & IN_Q_OVERFLOW);
        if (e->len > 0 && !(e->mask & IN_ISDIR)) ++opens[{e->wd, std::string(e->name)}];
      }
    }
    ::close(fd);
    int most = 0;
    for (const auto& [file, n] : opens) {
      most = std::max(most, n);
      quiet_opens_ += static_cast<std::size_t>(n);
    }
    if (overflowed || most > 2) {
      return Report(std::to_string(kQuietScrapes) + " scrapes of a quiet spool opened " +
                    (overflowed ? "files past the kernel's queue"
                                : "a file " + std::to_string(most) + " times, " +
                                      std::to_string(opens.size()) + " files in all"));
    }
    return {};
  }

  const std::uint64_t seed_;
  const Params p_;
  std::mt19937_64 random_;
  testsupport::LogCapture log_;
  testsupport::TempDir spool_;
  MemoBudget budget_;
  MemoBudget memo_budget_;
  std::vector<Layout> layouts_;
  std::vector<std::unique_ptr<HeadMemo>> memos_;
  std::unique_ptr<SpoolWatch> watch_;
  std::array<double, kKinds> weights_{};

  std::map<std::string, File> files_;    // by path below the spool
  std::map<std::string, File> outside_;  // moved out of the queues
  std::set<std::string> hash_dirs_;
  std::set<std::string> away_;  // queue directories moved out of the spool
  std::vector<std::string> domains_;
  std::vector<std::size_t> peak_;
  int next_id_ = 0;
  int failures_ = 0;

  int op_ = 0;
  int quiet_points_ = 0;
  int held_ = 0;  // quiet points whose watch had to answer
  std::size_t quiet_opens_ = 0;
  int compared_ = 0;
  int absent_ = 0;
  Clock::duration waited_{};
  Clock::duration longest_wait_{};
  std::array<int, kKinds> counts_{};
  std::deque<std::string> recent_;
};

std::string RunSeed(std::uint64_t seed, const Params& params, std::string* counts = nullptr) {
  ModelRun run(seed, params);
  std::string failed = run.Run();
  if (counts) *counts = run.Counts();
  return failed;
}

struct Row {
  const char* name;
  std::uint64_t seed;
  // Params::Draw(seed) when empty.
  std::optional<Params> params;
};

// New domains through every domain queue: the interned names fill again and
// again while files come, move and go, and with the spool needing a small
// part of the budget every table must still answer.
Params NewDomains() {
  Params p;
  p.budget = 400'000;
  p.incoming_domains = true;
  p.active_domains = true;
  p.deferred_domains = true;
  p.max_files = 60;
  p.new_domain = 1;
  p.domain_padding = 80;
  p.max_recipients = 8;
  p.churn = true;
  p.disrupt = false;
  p.hasten = false;
  p.ops = 3000;
  p.quiet_every = 300;
  return p;
}

// Enough files that the names fill while another queue's table is built.
Params NewDomainsInBigQueues() {
  Params p = NewDomains();
  p.max_files = 300;
  p.domain_padding = 200;
  p.ops = 1500;
  return p;
}

// The names of a few files fill the budget: the queues are listed at each
// scrape, and their tables are not built again and again meanwhile.
Params NamesPastTheBudget() {
  Params p = NewDomains();
  p.budget = 40'000;
  p.max_files = 40;
  p.domain_padding = 200;
  p.ops = 1000;
  p.quiet_every = 50;
  return p;
}

const Row kRows[] = {
    {"NewDomainsInBigQueues", 13, NewDomainsInBigQueues()},
    {"NamesPastTheBudget", 15, NamesPastTheBudget()},
    {"NewDomainsWithRoom", 1, NewDomains()},
    {"Seed5", 5, std::nullopt},
    {"Seed11", 11, std::nullopt},
    {"Seed20", 20, std::nullopt},
    {"Seed24", 24, std::nullopt},
    {"Seed30", 30, std::nullopt},
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class SpoolModelTest : public ::testing::TestWithParam<Row> {};

TEST_P(SpoolModelTest, RandomOperationsAgreeWithAListing) {
  const Row& row = GetParam();
  std::string counts;
  std::string failed = RunSeed(row.seed, row.params.value_or(Params::Draw(row.seed)), &counts);
  if (!failed.empty()) {
    ADD_FAILURE() << failed << "\nrun it alone with --gtest_filter='*/" << row.name << "'";
  }
  std::cout << row.name << ": seed " << row.seed << ", " << counts << "\n";
}

INSTANTIATE_TEST_SUITE_P(Rows, SpoolModelTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

// Random seeds for MAILGAUGE_MODEL_SECONDS, or the one MAILGAUGE_MODEL_SEED.
TEST(SpoolModelLongTest, RandomSeedsForAWhile) {
  const char* seconds = std::getenv("MAILGAUGE_MODEL_SECONDS");
  const char* first = std::getenv("MAILGAUGE_MODEL_SEED");
  if (!seconds && !first) GTEST_SKIP() << "MAILGAUGE_MODEL_SECONDS or MAILGAUGE_MODEL_SEED unset";
  std::uint64_t seed = first ? std::stoull(first) : std::random_device()();
  const auto until = Clock::now() + std::chrono::seconds(seconds ? std::stol(seconds) : 0);
  int runs = 0;
  do {
    std::string counts;
    const Clock::time_point start = Clock::now();
    std::string failed = RunSeed(seed, Params::Draw(seed), &counts);
    std::cout << "seed " << seed << ": " << (failed.empty() ? "ok" : "FAILED") << " in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()
              << " ms, " << counts << std::endl;
    ++runs;
    if (!failed.empty()) {
      ADD_FAILURE() << failed << "\nrun it again with MAILGAUGE_MODEL_SEED=" << seed;
      return;
    }
    ++seed;
  } while (Clock::now() < until);
  std::cout << runs << " seeds, none failed" << std::endl;
}

}  // namespace
}  // namespace mailgauge::spool
