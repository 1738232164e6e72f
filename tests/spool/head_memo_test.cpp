/*
 * Checks that a HeadMemo spares ScanQueue the reading of files it already knows without changing
 * the figures. Most tests list a FakeSpool, whose files carry stamps that can be set at will and
 * count how often they are read; Scan runs one walk and returns its stats with the reads it
 * caused. A memo is kept across several scans and takes its memory from a MemoBudget. One test
 * works on the memo directly with Remember and Find, and the last one walks a real directory over
 * a pool and compares the result with a walk that has no memo.
 */
#include "spool/head_memo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "../support/queue_record.h"
#include "spool/queue_scan.h"

namespace mailgauge::spool {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testsupport::QueueRecord;

// Fixed, so that ages come out as constants: an arrival of 1'799'999'000 is 1000 s old.
const ArrivalTime kNow{seconds(1'800'000'000)};

// Builds a queue file with one recipient: its opening records, then the 'M' record and 64 bytes of
// filler. With type 'D' the recipient is marked done, and the domain figures no longer count it.
std::string Message(long arrival, const std::string& rcpt, char type = 'R') {
  return QueueRecord('C', "             308              12                1                0") +
         QueueRecord('T', std::to_string(arrival) + " 0") + QueueRecord(type, rcpt) +
         QueueRecord('M', "") + std::string(64, 'N');
}

// A file of a fake spool: its stamps and content, and how often it was read.
struct FakeFile {
  // The stamps in `info` are not derived from `body` after Put, so a test can change either one
  // without the other.
  FileInfo info;
  std::string body;
  int reads = 0;
};

// Refers to the file instead of copying it, so the const ReadHead can still count its reads there.
// The file has to outlive the entry.
class FakeFileEntry final : public DirEntry {
 public:
  FakeFileEntry(std::string name, FakeFile& file) : name_(std::move(name)), file_(file) {}
  std::string_view Name() const override { return name_; }
  bool IsDir() const override { return false; }
  platform::Result<FileInfo> Info() const override { return file_.info; }
  platform::Result<std::size_t> ReadHead(std::span<char> buf) const override {
    ++file_.reads;
    // A body shorter than the buffer gives a short read, a longer one is cut to the buffer's size.
    std::size_t n = std::min(buf.size(), file_.body.size());
    std::copy_n(file_.body.data(), n, buf.data());
    return n;
  }

 private:
  std::string name_;
  FakeFile& file_;
};

class FakeSpool {
 public:
  // The reference returned stays valid while other files are added, because a std::map does not
  // move its elements; Remove ends it for the file removed. Putting a name again gives it new
  // content and a new inode but keeps its read count.
  FakeFile& Put(const std::string& name, std::string body) {
    FakeFile& f = files_[name];
    f.body = std::move(body);
    f.info = {.size = static_cast<std::int64_t>(f.body.size()),
              .is_regular = true,
              .dev = 7,
              .ino = static_cast<ino_t>(++next_ino_),
              .mtime = {1'700'000'000, 5},
              .ctime = {1'700'000'000, 9}};
    return f;
  }
  // The file's read count goes with it, so totals taken before and after a removal cannot be
  // compared.
  void Remove(const std::string& name) { files_.erase(name); }
  int Reads() const {
    int n = 0;
    for (const auto& [name, f] : files_) n += f.reads;
    return n;
  }
  // The reader ignores the path and visits the files in name order. It captures this spool, which
  // must outlive it, and looks at the files anew on each call, so changes between scans are seen.
  // The default Error it returns means success.
  DirReader Reader() {
    return [this](const std::string&, const DirVisitor& visit) {
      for (auto& [name, f] : files_) visit(FakeFileEntry(name, f));
      return platform::Error();
    };
  }

 private:
  std::map<std::string, FakeFile> files_;
  int next_ino_ = 100;
};

// As a map the counts compare without regard to their order. The tests use at most 11 domains, so
// the limit of 100 cuts nothing off.
std::map<std::string, std::uint64_t> Counts(const HeavyHitters& h) {
  std::map<std::string, std::uint64_t> out;
  for (const HeavyHitters::Entry& e : h.Summarize(100).named) out[e.key] = e.count;
  return out;
}

struct Scanned {
  QueueStats stats;
  int reads = 0;
};

// A null memo gives a plain scan, which reads files without remembering them.
Scanned Scan(FakeSpool& spool, HeadMemo* memo) {
  // Read counts add up over the life of a file, so the reads of one scan are the difference
  // between two totals.
  int before = spool.Reads();
  DirReader reader = spool.Reader();
  QueueStats s = ScanQueue(&reader, "/q",
                           {.ages = true, .now = kNow, .insight = {.domains = true}, .memo = memo});
  return {std::move(s), spool.Reads() - before};
}

// An unchanged file is not read again and gives what it gave; a change of any
// stamp, or of the file behind the name, has it read again.
TEST(HeadMemoTest, UnchangedFilesAreNotReadAgainChangedOnesAre) {
  struct Change {
    const char* name;
    std::function<void(FakeFile&)> apply;
  };
  // Each entry changes a single stamp, which shows that any one of them is enough to have the file
  // read again.
  const std::vector<Change> changes = {
      {"size", [](FakeFile& f) { f.info.size += 1; }},
      {"mtime", [](FakeFile& f) { f.info.mtime.tv_nsec += 1; }},
      {"ctime", [](FakeFile& f) { f.info.ctime.tv_sec += 1; }},
      {"inode", [](FakeFile& f) { f.info.ino += 1000; }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    // Every change starts with a new memo and spool, so nothing learned in an earlier round can
    // hide a read.
    MemoBudget budget(1 << 20);
    HeadMemo memo(budget);
    FakeSpool spool;
    spool.Put("a", Message(1'799'999'000, "x@a.example"));
    spool.Put("b", Message(1'799'999'500, "y@b.example"));
    FakeFile& c = spool.Put("c", Message(1'799'999'900, "z@c.example"));

    Scanned first = Scan(spool, &memo);
    ASSERT_FALSE(first.stats.error);
    EXPECT_EQ(first.reads, 3);
    EXPECT_EQ(memo.Entries(), 3u);
    Scanned again = Scan(spool, &memo);
    EXPECT_EQ(again.reads, 0);
    EXPECT_EQ(again.stats.count, 3);
    ASSERT_TRUE(again.stats.ages && again.stats.domains);
    EXPECT_EQ(again.stats.ages->AsHistogram().sum, first.stats.ages->AsHistogram().sum);
    // The oldest is "a": 1'800'000'000 - 1'799'999'000 = 1000 s, this time without a read.
    EXPECT_EQ(again.stats.ages->OldestAgeSeconds(), 1000);
    EXPECT_EQ(Counts(*again.stats.domains), Counts(*first.stats.domains));
    EXPECT_EQ(again.stats.domains->Summarize(1).named[0].least,
              first.stats.domains->Summarize(1).named[0].least);

    // Postfix marks the recipient done in place: same size, new content.
    c.body = Message(1'799'999'900, "z@c.example", 'D');
    // Assigning the body left the stamps alone, so this one change is all that tells the memo
    // about the new content.
    change.apply(c);
    Scanned changed = Scan(spool, &memo);
    EXPECT_EQ(changed.reads, 1);
    ASSERT_TRUE(changed.stats.domains);
    // The domain of "c" is gone because its recipient is now done; a remembered result would still
    // list c.example.
    EXPECT_EQ(Counts(*changed.stats.domains),
              (std::map<std::string, std::uint64_t>{{"a.example", 1}, {"b.example", 1}}));
  }
}

// Files gone from the listing are forgotten; one the memo has not seen
// settle is read again; a file of another device is not taken for it.
TEST(HeadMemoTest, ForgetsVanishedFilesAndDoesNotTrustFreshOrForeignOnes) {
  MemoBudget budget(1 << 20);
  HeadMemo memo(budget);
  FakeSpool spool;
  for (int i = 0; i < 2000; ++i) {
    spool.Put(std::to_string(i), Message(1'799'999'000, "x@a.example"));
  }
  Scan(spool, &memo);
  std::int64_t full = memo.Bytes();
  for (int i = 0; i < 1800; ++i) spool.Remove(std::to_string(i));
  // Taken after the removals, since Scan's first total must not include files that are gone by its
  // second.
  Scanned s = Scan(spool, &memo);
  EXPECT_EQ(s.reads, 0);
  EXPECT_EQ(s.stats.count, 200);
  EXPECT_EQ(memo.Entries(), 200u);
  // The memo must shrink with the listing: with 1800 of 2000 files gone it has to hold fewer bytes
  // than before.
  EXPECT_LT(memo.Bytes(), full);
  // What the memo does not hold is back in the budget: both add up to the full 1'048'576 bytes.
  EXPECT_EQ(budget.Left() + memo.Bytes(), 1 << 20);

  // Changed an hour from now: still settling however slowly the scans run.
  auto now = std::chrono::system_clock::now().time_since_epoch();
  FakeFile& fresh = spool.Put("fresh", Message(1'799'999'000, "x@a.example"));
  fresh.info.ctime.tv_sec = std::chrono::duration_cast<seconds>(now).count() + 3600;
  // The one read is the new file; the other 200 are still remembered.
  EXPECT_EQ(Scan(spool, &memo).reads, 1);
  EXPECT_EQ(Scan(spool, &memo).reads, 1) << "still settling, so still read";

  FakeFile& foreign = spool.Put("foreign", Message(1'799'999'000, "x@a.example"));
  // Put gives its files device 7, so this one differs from the rest of the listing.
  foreign.info.dev = 8;
  // The settling file and the foreign one, and the same two again in the next scan.
  EXPECT_EQ(Scan(spool, &memo).reads, 2);
  EXPECT_EQ(Scan(spool, &memo).reads, 2);
}

// Postfix's queue manager sets a deferred file's mtime to its next try, in
// the future: the file is remembered once its ctime has settled, and not
// before.
TEST(HeadMemoTest, AFileDeferredIntoTheFutureIsRememberedOnceItsCtimeSettles) {
  // The process id keeps test runs at the same time apart; a directory left by an earlier run is
  // removed first.
  fs::path dir = fs::temp_directory_path() / ("head-memo-future-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string body = Message(1'799'999'000, "x@a.example");
  fs::path path = dir / "8D55DA7225C";
  // The temporary stream closes at the end of the statement, so the content is written before the
  // times are set; a later write would move mtime again.
  std::ofstream(path, std::ios::binary) << body;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  const struct timespec next_try = {std::chrono::duration_cast<seconds>(now).count() + 300, 0};
  // utimensat sets atime and mtime, while the kernel sets ctime to the moment of the call. That is
  // why a real file is needed to get a future mtime with a current ctime.
  const struct timespec times[2] = {next_try, next_try};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file is no longer needed: the scans below list a FakeSpool that carries the stamps just
  // taken.
  fs::remove_all(dir);

  struct Case {
    std::chrono::nanoseconds settle;  // 0: the ctime, taken before the scan, has settled
    bool remembered;
  };
  // The stamps are the same in both rows; the settle time decides alone. With zero the ctime
  // already counts as settled, with an hour it does not.
  for (const Case& c :
       {Case{std::chrono::nanoseconds(0), true}, Case{std::chrono::hours(1), false}}) {
    SCOPED_TRACE(c.remembered ? "settled" : "settling");
    MemoBudget budget(1 << 20);
    HeadMemo memo(budget, c.settle);
    FakeSpool spool;
    FakeFile& f = spool.Put("8D55DA7225C", body);
    f.info.dev = st.st_dev;
    f.info.ino = st.st_ino;
    f.info.mtime = st.st_mtim;
    f.info.ctime = st.st_ctim;
    EXPECT_EQ(Scan(spool, &memo).reads, 1);
    EXPECT_EQ(memo.Entries(), c.remembered ? 1u : 0u);
    Scanned again = Scan(spool, &memo);
    EXPECT_EQ(again.reads, c.remembered ? 0 : 1);
    ASSERT_TRUE(again.stats.ages);
    // The age comes from the arrival record in the body, not from mtime, which lies in the future
    // here.
    EXPECT_EQ(again.stats.ages->OldestAgeSeconds(), 1000);
  }
}

// Past its budget the memo keeps what fits and the rest is read each time;
// the figures do not depend on which.
// A slot packs the arrival into 56 bits and the stamps into a hash: what it
// gives back is what it was given, or nothing.
TEST(HeadMemoTest, ASlotGivesBackItsArrivalOrNothing) {
  MemoBudget budget(1 << 20);
  HeadMemo memo(budget);
  // 56 bits with a sign reach from -2^55 to 2^55 - 1. The table tries both edges: limit - 1 and
  // -limit + 1 are kept, while limit and -limit are refused. The 16-digit arrival is about twenty
  // times smaller than the limit.
  const std::int64_t limit = std::int64_t{1} << 55;
  const struct {
    std::int64_t arrival;
    bool kept;
  } cases[] = {
      {HeadMemo::kNoArrival, true},
      {0, true},
      {-1, true},
      {1'800'000'000'123'456, true},
      {limit - 1, true},
      {-limit + 1, true},
      {limit, false},
      {-limit, false},
      {INT64_MAX, false},
  };
  // This test drives the memo without ScanQueue, so it starts the scan itself.
  memo.BeginScan();
  std::uint32_t outcome = memo.names().Intern({});
  // Raised for each case, so that no case finds the slot of an earlier one.
  ino_t ino = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arrival);
    FileInfo info{.size = 600,
                  .is_regular = true,
                  .dev = 3,
                  .ino = ++ino,
                  .mtime = {2'000'000'000, 1},
                  .ctime = {1'000, 2}};
    // The ctime is long past, so the file counts as settled although its mtime is later. An
    // arrival that does not fit must leave no slot, not a shortened value.
    memo.Remember(info, {c.arrival, outcome});
    std::optional<HeadMemo::Head> found = memo.Find(info);
    ASSERT_EQ(found.has_value(), c.kept);
    if (!found) continue;
    EXPECT_EQ(found->arrival, c.arrival);
    EXPECT_EQ(found->outcome, outcome);
    // Each copy differs from the remembered file in one stamp, by the smallest step, and must not
    // be found.
    FileInfo grown = info, touched = info, moved = info;
    grown.size += 1;
    touched.mtime.tv_nsec += 1;
    moved.ctime.tv_nsec += 1;
    EXPECT_FALSE(memo.Find(grown));
    EXPECT_FALSE(memo.Find(touched));
    EXPECT_FALSE(memo.Find(moved));
  }
}

TEST(HeadMemoTest, PastTheBudgetFilesAreReadAsWithout) {
  FakeSpool spool;
  for (int i = 0; i < 2000; ++i) {
    // The files fall into 7 domains, and their ages run from 10'000 s down to 8'001 s.
    spool.Put(std::to_string(i), Message(1'799'990'000 + i, "u@d" + std::to_string(i % 7)));
  }
  Scanned plain = Scan(spool, nullptr);
  // 16'384 bytes for 2000 files come to about 8 bytes per file, too few to remember them all.
  constexpr std::int64_t kBudget = 16 * 1024;
  MemoBudget budget(kBudget);
  HeadMemo memo(budget);
  for (int round = 0; round < 3; ++round) {
    Scanned s = Scan(spool, &memo);
    // The first round has nothing to go by and reads all 2000 files; later rounds must still read
    // some, since not all were kept.
    EXPECT_GT(s.reads, round == 0 ? 1999 : 0);
    ASSERT_TRUE(s.stats.domains && s.stats.ages);
    EXPECT_EQ(Counts(*s.stats.domains), Counts(*plain.stats.domains));
    EXPECT_EQ(s.stats.ages->AsHistogram().buckets, plain.stats.ages->AsHistogram().buckets);
    EXPECT_EQ(s.stats.ages->OldestAgeSeconds(), plain.stats.ages->OldestAgeSeconds());
  }
  EXPECT_GT(memo.Entries(), 0u);
  EXPECT_LT(memo.Entries(), 2000u);
  EXPECT_LE(memo.Bytes(), kBudget);
  EXPECT_GE(budget.Left(), 0);
}

// On the operating system's listing, split over a pool: the same figures as
// a walk without memo, scan after scan, while files change in place.
TEST(HeadMemoTest, KernelWalkOverAPoolMatchesAFreshWalk) {
  fs::path q = fs::temp_directory_path() / ("head-memo-" + std::to_string(::getpid()));
  fs::remove_all(q);
  // Opening an existing file this way truncates and rewrites it under the same inode, which is the
  // change in place that round 2 needs.
  auto write = [](const fs::path& p, const std::string& body) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << body;
  };
  for (int i = 0; i < 3000; ++i) {
    // Spreads the files over the subdirectories 0 to 3, 750 in each, so the walk has to descend
    // and has work to split.
    write(q / std::string(1, "0123"[i % 4]) / std::to_string(100000 + i),
          Message(1'799'900'000 + i * 13, "r@d" + std::to_string(i % 11) + ".example"));
  }
  ScanPool pool(2);
  MemoBudget budget(1 << 24);
  // With a settle time of zero, files written a moment ago can be remembered in the first round.
  HeadMemo memo(budget, std::chrono::nanoseconds(0));
  ScanOptions fresh{.descend = true, .ages = true, .now = kNow, .insight = {.domains = true}};
  // Copied, so that the two walks differ in memo and pool and in nothing else.
  ScanOptions remembered = fresh;
  remembered.memo = &memo;
  remembered.pool = &pool;
  // Round 0 fills the memo and round 1 scans the same files again. Before round 2 every third
  // file, 1000 in all, is rewritten with its recipient done, and one that was not rewritten is
  // removed.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round == 2) {
      for (int i = 0; i < 3000; i += 3) {
        write(q / std::string(1, "0123"[i % 4]) / std::to_string(100000 + i),
              Message(1'799'900'000 + i * 13, "r@d" + std::to_string(i % 11) + ".example", 'D'));
      }
      fs::remove(q / "1" / "100001");
    }
    // Both walks run after the round's changes with none in between, so they see the same files.
    // The null reader selects the operating system's own listing.
    QueueStats want = ScanQueue(nullptr, q.string(), fresh);
    QueueStats got = ScanQueue(nullptr, q.string(), remembered);
    ASSERT_FALSE(got.error) << got.error.message();
    EXPECT_EQ(got.count, want.count);
    EXPECT_EQ(got.size, want.size);
    ASSERT_TRUE(got.ages && got.domains);
    EXPECT_EQ(got.ages->AsHistogram().buckets, want.ages->AsHistogram().buckets);
    EXPECT_EQ(got.ages->AsHistogram().sum, want.ages->AsHistogram().sum);
    EXPECT_EQ(Counts(*got.domains), Counts(*want.domains));
    // The budget has room for all files, and the removed one must be forgotten, so the last round
    // ends with 2999 entries.
    EXPECT_EQ(memo.Entries(), static_cast<std::size_t>(want.count));
  }
  fs::remove_all(q);
}

}  // namespace
}  // namespace mailgauge::spool
