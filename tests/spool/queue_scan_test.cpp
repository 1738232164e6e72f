#include "spool/queue_scan.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "../support/capture_fd.h"
#include "../support/queue_record.h"
#include "spool/defer_log.h"

namespace mailgauge::spool {
namespace {

namespace fs = std::filesystem;
namespace prom = platform::prom;
using std::chrono::seconds;
using testsupport::QueueRecord;

const ArrivalTime kNow{seconds(1'800'000'000)};

std::string Head(long arrival) {
  return QueueRecord('C', "             308              12                1                0") +
         QueueRecord('T', std::to_string(arrival) + " 250000") + std::string(300, 'M');
}

class QueueScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("queue-scan-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  void Write(const fs::path& p, const std::string& body) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << body;
  }
  fs::path root_;
};

// Regular files at every level of real subdirectories; links, FIFOs and what
// lies behind a linked directory are not queue files.
TEST_F(QueueScanTest, HashWalkCountsRegularFilesOfRealSubdirectories) {
  fs::path q = root_ / "deferred";
  Write(q / "top", std::string(10, 'x'));
  Write(q / "A" / "one", std::string(20, 'x'));
  Write(q / "A" / "B" / "two", std::string(40, 'x'));
  Write(root_ / "elsewhere" / "big", std::string(1000, 'x'));
  fs::create_directory_symlink(root_ / "elsewhere", q / "A" / "linked");
  fs::create_symlink(root_ / "elsewhere" / "big", q / "link-to-file");
  ASSERT_EQ(::mkfifo((q / "A" / "fifo").c_str(), 0600), 0);
  fs::create_directories(q / "empty");

  QueueStats s = ScanQueue(nullptr, q.string(), {.descend = true});
  ASSERT_FALSE(s.error) << s.error.message();
  EXPECT_EQ(s.count, 3);
  EXPECT_EQ(s.size, 70);
  EXPECT_FALSE(s.ages);

  // The same directory without descent: what the five queues count.
  QueueStats flat = ScanQueue(nullptr, q.string(), {});
  EXPECT_EQ(flat.count, 2);  // top and the link to a file
}

// Domains and statuses come from the same walk and the same read of each head
// as the ages: every message counts, an unreadable envelope as "unknown".
TEST_F(QueueScanTest, DomainsAndStatusesOnTheSamePass) {
  fs::path q = root_ / "deferred";
  auto message = [](long arrival, const std::string& rcpts) {
    std::string head = Head(arrival).substr(0, Head(arrival).size() - 300);
    for (std::size_t at = 0; at < rcpts.size();) {
      std::size_t end = std::min(rcpts.find(' ', at), rcpts.size());
      head += QueueRecord('R', rcpts.substr(at, end - at));
      at = end + 1;
    }
    return head + QueueRecord('M', "") + std::string(20'000, 'N');
  };
  Write(q / "A" / "one", message(1'799'999'000, "a@x.example b@X.example c@y.example"));
  Write(q / "B" / "two", message(1'799'999'900, "d@x.example"));
  Write(q / "B" / "cut", message(1'799'999'500, "e@x.example").substr(0, 100));
  Write(q / "big", QueueRecord('C', "1") + QueueRecord('R', std::string(20'000, 'r')));

  QueueStats s =
      ScanQueue(nullptr, q.string(),
                {.descend = true, .ages = true, .now = kNow, .insight = {.domains = true}});
  ASSERT_FALSE(s.error) << s.error.message();
  EXPECT_EQ(s.count, 4);
  ASSERT_TRUE(s.ages);
  EXPECT_EQ(s.ages->count(), 3u) << "the ages read from the same, bigger head";
  ASSERT_TRUE(s.domains);
  EXPECT_FALSE(s.statuses);
  HeavyHitters::Top top = s.domains->Summarize(10);
  ASSERT_EQ(top.named.size(), 3u);
  EXPECT_EQ(top.named[0].key, "unknown");
  EXPECT_EQ(top.named[0].count, 2u);
  EXPECT_EQ(top.named[1].key, "x.example");
  EXPECT_EQ(top.named[1].count, 2u);
  EXPECT_EQ(top.named[1].least,
            (seconds(1'799'999'000) + std::chrono::milliseconds(250)).count() * 1000);
  EXPECT_EQ(top.named[2].key, "y.example");
  EXPECT_EQ(top.other, 0u);

  fs::path defer = root_ / "defer";
  Write(defer / "C" / "log", "\nrecipient=a@b\nstatus=4.4.1\n\n\nrecipient=c@d\nstatus=4.7.0\n\n");
  const std::string record = "recipient=x\nstatus=5.0.0\n\n";
  std::string huge;
  while (huge.size() < 2 * kDeferLogBytes) huge += record;
  Write(defer / "D" / "huge", huge);
  QueueStats r =
      ScanQueue(nullptr, defer.string(), {.descend = true, .insight = {.statuses = true}});
  ASSERT_FALSE(r.error) << r.error.message();
  ASSERT_TRUE(r.statuses);
  EXPECT_FALSE(r.domains);
  HeavyHitters::Top statuses = r.statuses->Summarize(10);
  ASSERT_EQ(statuses.named.size(), 3u);
  EXPECT_EQ(statuses.named[0].key, "5.0.0");
  EXPECT_EQ(statuses.named[0].count, kDeferLogBytes / record.size())
      << "only those inside the bound";
  EXPECT_EQ(statuses.named[1].key, "4.4.1");
  EXPECT_EQ(statuses.named[2].key, "4.7.0");
}

// The delay logs of held messages stay in defer/ while the messages wait in
// hold/: on the real spool (28 deferred, 12 held messages, a log each), only
// the deferred messages' logs count, whether read or remembered.
TEST_F(QueueScanTest, DelayLogsCountOnlyWhileTheirMessageIsDeferred) {
  std::string untar =
      "tar --warning=no-timestamp -xzf " FIXTURE_DIR "/postfix_spool.tar.gz -C " + root_.string();
  ASSERT_EQ(std::system(untar.c_str()), 0);
  const std::string deferred = (root_ / "deferred").string();
  auto statuses = [&](const std::string& defer, HeadMemo* memo, const DirReader* reader) {
    ScanOptions o{.descend = true, .insight = {.statuses = true}, .statuses_if_in = deferred};
    o.memo = memo;
    QueueStats r = ScanQueue(reader, defer, o);
    EXPECT_FALSE(r.error) << r.error.message();
    if (!r.statuses) return std::uint64_t{0};
    HeavyHitters::Top top = r.statuses->Summarize(10);
    std::uint64_t n = top.other;
    for (const HeavyHitters::Entry& e : top.named) n += e.count;
    return n;
  };
  const DirReader by_path = [](const std::string& path, const DirVisitor& visit) {
    platform::Result<DirStream> dir = DirStream::Open(path);
    if (!dir.ok()) return dir.error();
    std::vector<char> buffer(32 * 1024);
    for (;;) {
      platform::Result<bool> more = dir.value().Read(buffer, [&](const DirEntry& e) {
        visit(e);
        return true;
      });
      if (!more.ok()) return more.error();
      if (!more.value()) return platform::Error();
    }
  };
  MemoBudget budget(1 << 20);
  HeadMemo memo(budget, std::chrono::nanoseconds(0));
  const std::string defer = (root_ / "defer").string();
  for (const char* pass : {"read", "remembered", "no memo", "a reader"}) {
    SCOPED_TRACE(pass);
    bool with_memo = std::string(pass) == "read" || std::string(pass) == "remembered";
    EXPECT_EQ(statuses(defer, with_memo ? &memo : nullptr,
                       std::string(pass) == "a reader" ? &by_path : nullptr),
              28u);
  }
  // Released (postsuper -H) and deferred again: its log counts.
  fs::path held = *fs::directory_iterator(root_ / "hold");
  std::string id = held.filename().string();
  fs::path log;
  for (const auto& e : fs::recursive_directory_iterator(root_ / "defer")) {
    if (e.path().filename() == id) log = e.path();
  }
  ASSERT_FALSE(log.empty());
  fs::path hash = log.parent_path().filename();
  fs::rename(held, root_ / "deferred" / hash / id);
  EXPECT_EQ(statuses(defer, &memo, nullptr), 29u);
}

// Subdirectories among more entries than one system call returns: after each
// descent the listing goes on exactly where it stopped.
TEST_F(QueueScanTest, HashWalkResumesALongListingAfterEachSubdirectory) {
  fs::path q = root_ / "deferred";
  fs::create_directories(q);
  constexpr int kFiles = 3000, kDirs = 40;
  for (int i = 0; i < kFiles; ++i) {
    std::ofstream(q / ("queue-file-with-a-long-name-" + std::to_string(i))) << "xy";
  }
  for (int i = 0; i < kDirs; ++i) Write(q / ("D" + std::to_string(i)) / "f", "xyz");
  QueueStats s = ScanQueue(nullptr, q.string(), {.descend = true});
  ASSERT_FALSE(s.error) << s.error.message();
  EXPECT_EQ(s.count, kFiles + kDirs);
  EXPECT_EQ(s.size, 2 * kFiles + 3 * kDirs);
}

// Runs `fn` on a thread with the stack a connection thread has in a release
// build: a scraping connection's thread takes part in the scan.
void OnConnectionSizedStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(::pthread_attr_init(&attr), 0);
  ASSERT_EQ(::pthread_attr_setstacksize(&attr, 256u << 10), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(::pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&fn)), 0);
  ::pthread_attr_destroy(&attr);
  ASSERT_EQ(::pthread_join(thread, nullptr), 0);
}

TEST_F(QueueScanTest, HashWalkStopsAtTheDepthBoundWithinASmallStack) {
  fs::path dir = root_ / "q";
  long now = 1'800'000'000;
  for (int level = 0; level <= kMaxHashDepth + 5; ++level) {
    Write(dir / "f", Head(now - 60));
    // Past a subdirectory in the same listing: the walk comes back for it.
    Write(dir / "g", Head(now - 60));
    dir /= "d";
  }
  QueueStats s;
  OnConnectionSizedStack([&] {
    s = ScanQueue(nullptr, (root_ / "q").string(), {.descend = true, .ages = true, .now = kNow});
  });
  ASSERT_FALSE(s.error) << s.error.message();
  // The queue directory and kMaxHashDepth levels below, two files each.
  EXPECT_EQ(s.count, 2 * (kMaxHashDepth + 1));
  ASSERT_TRUE(s.ages);
  EXPECT_EQ(s.ages->count(), 2u * (kMaxHashDepth + 1));
}

// Ages come from the time record; a file without a readable one still counts.
TEST_F(QueueScanTest, AgesFromTimeRecordsOfEachQueueFile) {
  fs::path q = root_ / "hold";
  long now = 1'800'000'000;
  Write(q / "young", Head(now - 100));
  Write(q / "old", Head(now - 5000));
  Write(q / "ancient", Head(now - 100'000));
  Write(q / "future", Head(now + 600));
  Write(q / "empty", "");
  Write(q / "truncated", Head(now - 10).substr(0, 70));
  Write(q / "garbage", std::string(600, '\xff'));
  Write(q / "maildrop-style", QueueRecord('T', std::to_string(now - 700) + " 0") + "rest");
  fs::create_symlink(q / "old", q / "link");  // counts (not a directory), read for no age

  QueueStats s = ScanQueue(nullptr, q.string(), {.ages = true, .now = kNow});
  ASSERT_FALSE(s.error) << s.error.message();
  EXPECT_EQ(s.count, 9);
  ASSERT_TRUE(s.ages);
  EXPECT_EQ(s.ages->count(), 4u);
  EXPECT_DOUBLE_EQ(s.ages->OldestAgeSeconds(), 100'000 - 0.25);
  prom::Histogram h = s.ages->AsHistogram();
  EXPECT_EQ(h.count, 4u);
  EXPECT_EQ(h.buckets.at(300), 1u);
  EXPECT_EQ(h.buckets.at(1200), 2u);
  EXPECT_EQ(h.buckets.at(9600), 3u);
  EXPECT_EQ(h.buckets.at(76800), 3u);
}

// A big directory counted by several threads gives the figures of one, to
// the last microsecond of the ages' sum: flat, and hashed with descent.
TEST_F(QueueScanTest, SplitOverAPoolGivesTheFiguresOfOneThread) {
  long now = 1'800'000'000;
  for (int i = 0; i < 3000; ++i) {
    std::string name = std::to_string(100000 + i);
    std::string body =
        Head(now - (i * 37) % 100'000) + std::string(static_cast<std::size_t>(i % 97), 'x');
    Write(root_ / "active" / name, body);
    Write(root_ / "deferred" / std::string(1, "0123"[i % 4]) / name, body);
  }
  fs::create_directories(root_ / "active" / "sub");
  fs::create_symlink(root_ / "active" / "100000", root_ / "active" / "link");
  Write(root_ / "deferred" / "top", Head(now - 1));

  ScanPool pool(3);
  for (bool descend : {false, true}) {
    SCOPED_TRACE(descend);
    std::string dir = (root_ / (descend ? "deferred" : "active")).string();
    ScanOptions options{.descend = descend, .ages = true, .now = kNow};
    QueueStats alone = ScanQueue(nullptr, dir, options);
    options.pool = &pool;
    QueueStats split = ScanQueue(nullptr, dir, options);
    ASSERT_FALSE(alone.error) << alone.error.message();
    ASSERT_FALSE(split.error) << split.error.message();
    EXPECT_EQ(split.count, 3001);  // the link counts, the subdirectory does not
    EXPECT_EQ(split.count, alone.count);
    EXPECT_EQ(split.size, alone.size);
    ASSERT_TRUE(split.ages && alone.ages);
    EXPECT_EQ(split.ages->count(), alone.ages->count());
    EXPECT_EQ(split.ages->OldestAgeSeconds(), alone.ages->OldestAgeSeconds());
    prom::Histogram a = alone.ages->AsHistogram(), b = split.ages->AsHistogram();
    EXPECT_EQ(b.buckets, a.buckets);
    EXPECT_EQ(b.sum, a.sum);
  }
  EXPECT_GT(pool.Alive(), 0u);  // the files were handed out
}

class FakeEntry final : public DirEntry {
 public:
  FakeEntry(std::string name, FileInfo info) : name_(std::move(name)), info_(info) {}
  std::string_view Name() const override { return name_; }
  bool IsDir() const override { return info_.is_dir; }
  platform::Result<FileInfo> Info() const override { return info_; }

 private:
  std::string name_;
  FileInfo info_;
};

// Through the reader seam: a directory of another filesystem is not entered;
// one that vanishes mid-walk is passed over; one that cannot be read fails
// the queue.
TEST(QueueScanReaderTest, SubdirectoriesOnOtherFilesystemsVanishedOrUnreadable) {
  std::vector<std::string> listed;
  DirReader reader = [&listed](const std::string& path, const DirVisitor& visit) {
    listed.push_back(path);
    if (path == "/q") {
      visit(FakeEntry("mnt", {.is_dir = true, .other_filesystem = true}));
      visit(FakeEntry("gone", {.is_dir = true}));
      visit(FakeEntry("0", {.is_dir = true}));
      visit(FakeEntry("f", {.size = 5, .is_regular = true}));
    } else if (path == "/q/gone") {
      return platform::Error::FromErrno("open /q/gone: no such file or directory", ENOENT);
    } else if (path == "/q/0") {
      visit(FakeEntry("g", {.size = 7, .is_regular = true}));
    }
    return platform::Error();
  };
  QueueStats s = ScanQueue(&reader, "/q", {.descend = true});
  ASSERT_FALSE(s.error) << s.error.message();
  EXPECT_EQ(s.count, 2);
  EXPECT_EQ(s.size, 12);
  EXPECT_EQ(listed, (std::vector<std::string>{"/q", "/q/gone", "/q/0"}));

  DirReader denied = [](const std::string& path, const DirVisitor& visit) {
    if (path == "/q/0") return platform::Error::FromErrno("open /q/0: permission denied", EACCES);
    visit(FakeEntry("0", {.is_dir = true}));
    return platform::Error();
  };
  QueueStats d = ScanQueue(&denied, "/q", {.descend = true});
  EXPECT_EQ(d.error.message(), "error reading queue directory: open /q/0: permission denied");
  EXPECT_EQ(d.count, 0);
}

}  // namespace
}  // namespace mailgauge::spool
