/*
 * Tests the Postfix queue collector by driving GetQueueStats and Collect over two kinds of spool.
 * A fixture builds real directories under the temporary directory, so links, FIFOs and permissions
 * behave as the system makes them. Other tests put a fake reader in ReadDirFunc, which lets them
 * stage vanished entries, chosen error numbers and listings that break off, and records the paths
 * asked for. What Collect produces is checked through a sink that stores metrics and through
 * captured standard error. The last test reads back what RegisterCollectors leaves in the
 * registry.
 */
#include "metrics/postfix.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "../support/capture_fd.h"

namespace mailgauge::metrics {
namespace {

using spool::DirEntry;
using spool::DirReader;
using spool::DirVisitor;
using spool::FileInfo;
using spool::QueueStats;

namespace fs = std::filesystem;
namespace prom = platform::prom;

class CollectingSink : public prom::MetricSink {
 public:
  void Send(prom::Metric metric) override { metrics.push_back(std::move(metric)); }
  std::vector<prom::Metric> metrics;
};

// A reader that lists a fixed set of entries, optionally failing after them.
struct FakeEntry {
  std::string name;
  bool listed_dir = false;
  int info_errno = 0;  // the status query fails with this number
  FileInfo info;
};

// Keeps a reference, so it is valid only while the FakeEntry lives. FakeReader hands a temporary
// to the visitor, so the entry has to be used during the visit and not kept.
class FakeDirEntry final : public DirEntry {
 public:
  explicit FakeDirEntry(const FakeEntry& e) : e_(e) {}
  std::string_view Name() const override { return e_.name; }
  bool IsDir() const override { return e_.listed_dir; }
  platform::Result<FileInfo> Info() const override {
    if (e_.info_errno != 0) {
      // The number travels with the text: the tests expect ENOENT to be passed over and other
      // numbers to fail the listing.
      return platform::Error::FromErrno(
          "lstat /spool/" + e_.name + ": " + std::strerror(e_.info_errno), e_.info_errno);
    }
    return e_.info;
  }

 private:
  const FakeEntry& e_;
};

// Builds a ReadDirFunc that owns its entries and replays them on each call. paths is not owned:
// when given, it must outlive the reader, and it gains one element per listing, which shows both
// the path and how often the collector listed.
DirReader FakeReader(std::vector<FakeEntry> entries, std::string fail_after = "",
                     std::vector<std::string>* paths = nullptr) {
  return [entries = std::move(entries), fail_after, paths](const std::string& path,
                                                           const DirVisitor& visit) {
    if (paths) paths->push_back(path);
    // All entries are visited before the failure is returned, so the collector has already seen
    // them when the error arrives.
    for (const FakeEntry& e : entries) visit(FakeDirEntry(e));
    if (!fail_after.empty()) return platform::Error(fail_after);
    return platform::Error();
  };
}

class PostfixCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep simultaneous runs apart, and the removal below clears what
    // an earlier process with the same id may have left.
    root_ = fs::temp_directory_path() /
            ("postfix-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(root_);
  }
  void WriteFile(const fs::path& p, std::size_t bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << std::string(bytes, 'x');
  }
  fs::path root_;
};

TEST_F(PostfixCollectorTest, CountsEveryNonDirectoryEntryWithItsOwnSize) {
  fs::path q = root_ / "hold";
  WriteFile(q / "regular", 100);
  // This file of 1048576 bytes sits outside the queue and is reached only through a link.
  // Following the link would add all of them to the size instead of the length of the link's
  // target.
  WriteFile(root_ / "big", 1 << 20);
  fs::create_symlink(root_ / "big", q / "link-to-big");
  fs::create_symlink(root_ / "nowhere", q / "dangling");
  fs::create_directory_symlink(root_, q / "link-to-dir");
  ASSERT_EQ(::mkfifo((q / "fifo").c_str(), 0600), 0);
  // Neither the subdirectory nor the 5000 bytes inside it may show up, as the listing does not
  // descend.
  WriteFile(q / "sub" / "inside", 5000);

  auto c = NewPostfixCollector("postfix_hold_count", "help", {}, root_.string());
  QueueStats stats = c->GetQueueStats("hold");
  ASSERT_FALSE(stats.error) << stats.error.message();
  EXPECT_EQ(stats.count, 5);  // regular, two links to files, a link to a directory, the FIFO
  // lstat reports a link's size as the length of its target path. The targets start with the
  // temporary directory, so the sum is worked out here and not written as a constant.
  std::int64_t links =
      static_cast<std::int64_t>(fs::read_symlink(q / "link-to-big").string().size() +
                                fs::read_symlink(q / "dangling").string().size() +
                                fs::read_symlink(q / "link-to-dir").string().size());
  EXPECT_EQ(stats.size, 100 + links);  // links count with their own size, the FIFO with 0
}

TEST_F(PostfixCollectorTest, EmptyQueueAndQueueOfSubdirectoriesGiveZeroes) {
  fs::create_directories(root_ / "active");
  // The queue directory holds only A and B, which are directories, so the 300-byte files beneath
  // them leave both count and size at 0.
  WriteFile(root_ / "defer" / "A" / "0ABC", 300);
  WriteFile(root_ / "defer" / "B" / "1DEF", 300);
  auto c = NewPostfixCollector("postfix_active_count", "help", {}, root_.string());
  for (const char* queue : {"active", "defer"}) {
    QueueStats stats = c->GetQueueStats(queue);
    EXPECT_FALSE(stats.error) << queue;
    EXPECT_EQ(stats.count, 0) << queue;
    EXPECT_EQ(stats.size, 0) << queue;
  }
}

TEST_F(PostfixCollectorTest, UnreadableQueuesFailWithTheSystemsText) {
  WriteFile(root_ / "incoming", 10);  // a file where the directory should be
  fs::create_directories(root_ / "hold");
  fs::permissions(root_ / "hold", fs::perms::none);
  auto c = NewPostfixCollector("postfix_hold_count", "help", {}, root_.string());

  struct Case {
    const char* queue;
    std::string text;
  };
  std::vector<Case> cases = {
      {"maildrop", "error reading queue directory: open " + (root_ / "maildrop").string() +
                       ": no such file or directory"},
      {"incoming", "error reading queue directory: open " + (root_ / "incoming").string() +
                       ": not a directory"},
  };
  for (const Case& tc : cases) {
    QueueStats stats = c->GetQueueStats(tc.queue);
    EXPECT_EQ(stats.error.message(), tc.text);
    EXPECT_EQ(stats.count, 0);
    EXPECT_EQ(stats.size, 0);
  }

  // Root reads a mode-000 directory all the same, so the child gives root up first.
  auto list_hold_as_nobody = [&] {
    // All three user ids change, so no root identity is left to fall back on. If that fails,
    // status 2 misses the expected 0 and the test fails instead of listing as root. This runs in
    // the child of EXPECT_EXIT, so later tests keep their user id.
    if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) std::_Exit(2);
    QueueStats stats = c->GetQueueStats("hold");
    std::fprintf(stderr, "%s count=%lld size=%lld", stats.error.message().c_str(),
                 static_cast<long long>(stats.count), static_cast<long long>(stats.size));
    std::_Exit(0);
  };
  EXPECT_EXIT(list_hold_as_nobody(), testing::ExitedWithCode(0),
              "^error reading queue directory: open " + (root_ / "hold").string() +
                  ": permission denied count=0 size=0$");
}

TEST(PostfixCollectorReaderTest, SkipsListedDirectoriesVanishedEntriesAndJoinsCleanPath) {
  std::vector<std::string> paths;
  auto c = NewPostfixCollector("postfix_defer_size_bytes", "help", {}, "/spool//root/");
  // Only a and b count, giving 2 entries and 10 + 32 = 42 bytes. listed-dir is dropped by IsDir,
  // gone by ENOENT, and dir-by-status by the directory flag in its FileInfo, although the listing
  // did not call it a directory.
  c->ReadDirFunc = FakeReader(
      {
          {.name = "a", .info = {false, 10}},
          {.name = "listed-dir", .listed_dir = true, .info = {true, 4096}},
          {.name = "gone", .info_errno = ENOENT, .info = {}},
          {.name = "dir-by-status", .info = {true, 4096}},
          {.name = "b", .info = {false, 32}},
      },
      "", &paths);
  QueueStats stats = c->GetQueueStats("defer");
  EXPECT_FALSE(stats.error);
  EXPECT_EQ(stats.count, 2);
  EXPECT_EQ(stats.size, 42);
  (void)c->GetQueueStats("");
  // The doubled and trailing slashes are gone from both paths, and an empty queue name resolves to
  // the spool root itself.
  EXPECT_EQ(paths, (std::vector<std::string>{"/spool/root/defer", "/spool/root"}));
}

TEST(PostfixCollectorReaderTest, ListingThatFailsPartwayDiscardsWhatWasRead) {
  auto c = NewPostfixCollector("postfix_defer_count", "help", {}, "/spool");
  // Entry a is delivered before the error, so the zeroes below show that its 10 bytes are thrown
  // away.
  c->ReadDirFunc = FakeReader({{.name = "a", .info = {false, 10}}}, "readdirent /spool/defer: EIO");
  QueueStats stats = c->GetQueueStats("defer");
  EXPECT_EQ(stats.error.message(), "error reading queue directory: readdirent /spool/defer: EIO");
  EXPECT_EQ(stats.count, 0);
  EXPECT_EQ(stats.size, 0);
}

// Only an entry removed since the listing may be passed over: any other
// failure to query one would leave a confident, wrong figure.
TEST(PostfixCollectorReaderTest, EntryWhoseStatusCannotBeReadFailsTheListing) {
  for (int errnum : {EACCES, EIO, ELOOP, ENAMETOOLONG}) {
    SCOPED_TRACE(errnum);
    std::vector<std::string> paths;
    auto c = NewPostfixCollector("postfix_hold_count", "help", {}, "/spool");
    c->ReadDirFunc = FakeReader({{.name = "a", .info = {false, 10}},
                                 {.name = "b", .info_errno = errnum, .info = {}},
                                 {.name = "c", .info = {false, 10}}},
                                "", &paths);
    QueueStats stats = c->GetQueueStats("hold");
    EXPECT_EQ(
        stats.error.message(),
        std::string("error reading queue directory: lstat /spool/b: ") + std::strerror(errnum));
    EXPECT_EQ(stats.count, 0);
    EXPECT_EQ(stats.size, 0);

    CollectingSink sink;
    testsupport::CaptureFd err;
    c->Collect(sink);
    std::string written = err.Text();
    err.Restore();
    EXPECT_TRUE(sink.metrics.empty());
    // Collect puts the date in front of the message, so the text is searched for and not compared
    // whole.
    EXPECT_NE(written.find("队列hold采集失败: error reading queue directory: lstat /spool/b: "),
              std::string::npos)
        << written;
    // One listing came from GetQueueStats and one from Collect, so a failure is not remembered
    // between calls.
    EXPECT_EQ(paths.size(), 2u);
  }
  // A reader error that carries no number is no removal either.
  auto c = NewPostfixCollector("postfix_hold_count", "help", {}, "/spool");
  c->ReadDirFunc = [](const std::string&, const DirVisitor& visit) {
    struct Broken final : DirEntry {
      std::string_view Name() const override { return "x"; }
      bool IsDir() const override { return false; }
      platform::Result<FileInfo> Info() const override { return platform::Error("lstat x: odd"); }
    };
    visit(Broken());
    return platform::Error();
  };
  EXPECT_EQ(c->GetQueueStats("hold").error.message(),
            "error reading queue directory: lstat x: odd");
}

// What Collect emits, and what it writes to standard error, for each name.
TEST(PostfixCollectorCollectTest, NameDecidesTheMeasure) {
  struct Case {
    const char* name;
    bool failing_reader;
    std::optional<double> value;
    std::string line;  // on standard error, after the date
    std::vector<std::string> listed;
  };
  // The entries of 40 and 2 bytes give a count of 2 and a size of 42. postfix_count is rejected
  // before any listing, postfix_hold_total only after its queue was listed, and the empty queue in
  // postfix__count stands for the spool root.
  const Case cases[] = {
      {"postfix_hold_count", false, 2, "", {"/spool/hold"}},
      {"postfix_hold_size_bytes", false, 42, "", {"/spool/hold"}},
      {"postfix_count", false, std::nullopt, "无效指标格式: postfix_count", {}},
      {"postfix_hold_total", false, std::nullopt, "未知指标类型: total", {"/spool/hold"}},
      {"postfix__count", false, 2, "", {"/spool"}},
      {"postfix_defer_count",
       true,
       std::nullopt,
       "队列defer采集失败: error reading queue directory: open /spool/defer: permission denied",
       {"/spool/defer"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> paths;
    auto c = NewPostfixCollector(tc.name, "help", {}, "/spool");
    c->ReadDirFunc =
        FakeReader({{.name = "a", .info = {false, 40}}, {.name = "b", .info = {false, 2}}},
                   tc.failing_reader ? "open /spool/defer: permission denied" : "", &paths);
    CollectingSink sink;
    testsupport::CaptureFd err;
    c->Collect(sink);
    std::string written = err.Text();
    err.Restore();

    if (tc.value) {
      ASSERT_EQ(sink.metrics.size(), 1u);
      EXPECT_EQ(sink.metrics[0].value, *tc.value);
      EXPECT_EQ(sink.metrics[0].desc->fq_name(), tc.name);
      EXPECT_EQ(sink.metrics[0].type, prom::MetricType::kGauge);
    } else {
      EXPECT_TRUE(sink.metrics.empty());
    }
    if (tc.line.empty()) {
      EXPECT_EQ(written, "");
    } else {
      // "YYYY/MM/DD HH:MM:SS " then the message and a line break.
      ASSERT_GE(written.size(), 20u);
      // The prefix takes 10 + 1 + 8 + 1 = 20 characters. The length check above must come first,
      // because substr throws when the start lies past the end.
      EXPECT_EQ(written.substr(20), tc.line + "\n");
      EXPECT_EQ(written[4], '/');
      EXPECT_EQ(written[13], ':');
    }
    EXPECT_EQ(paths, tc.listed);
  }
}

TEST(PostfixCollectorCollectTest, TimestampIsTruncatedToWholeSecondsAndReadsNoDirectory) {
  // nowFunc outlives this test, so it is put back before the assertions, where a failed ASSERT
  // would leave the function early.
  auto saved = nowFunc;
  nowFunc = [] {
    // This is 1700000000.9 seconds: truncating gives 1700000000, while rounding would give
    // 1700000001.
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'900));
  };
  auto c = NewPostfixCollector("postfix_collection_timestamp_seconds", "help", {}, "/spool");
  bool listed = false;
  c->ReadDirFunc = [&listed](const std::string&, const DirVisitor&) {
    listed = true;
    return platform::Error("must not be called");
  };
  CollectingSink sink;
  c->Collect(sink);
  nowFunc = saved;
  ASSERT_EQ(sink.metrics.size(), 1u);
  EXPECT_EQ(sink.metrics[0].value, 1'700'000'000.0);
  EXPECT_FALSE(listed);
}

// The names and help texts are what dashboards and alerts rely on.
TEST(RegisterCollectorsTest, RegistersTheElevenGaugesInTableOrderAsOneSet) {
  RegisterCollectors();
  std::vector<std::shared_ptr<exporter::Metric>> registered =
      exporter::collectorRegistry().GetMetrics();
  ASSERT_EQ(registered.size(), 1u);
  // set points into an object that registered keeps alive, so it is valid only as long as that
  // vector is.
  auto* set = dynamic_cast<PostfixCollectorSet*>(registered[0].get());
  ASSERT_NE(set, nullptr);
  std::vector<std::pair<std::string, std::string>> families;
  for (const auto& c : set->Collectors()) {
    EXPECT_EQ(c->PostfixQueuePath, "/var/spool/postfix");
    // With no reader set the collector lists the real directory, as the fixture tests above rely
    // on.
    EXPECT_FALSE(c->ReadDirFunc);
    families.emplace_back(c->Desc()->fq_name(), c->Desc()->help());
  }
  std::vector<std::pair<std::string, std::string>> want;
  // Five queues with two gauges each, count before size, plus the timestamp make the eleven.
  for (const char* q : {"maildrop", "hold", "incoming", "active", "defer"}) {
    std::string queue = q;
    want.emplace_back("postfix_" + queue + "_count", "Number of messages in " + queue + " queue");
    want.emplace_back("postfix_" + queue + "_size_bytes",
                      "Total size of messages in " + queue + " queue (bytes)");
  }
  want.emplace_back("postfix_collection_timestamp_seconds", "Timestamp of last collection");
  EXPECT_EQ(families, want);
}

}  // namespace
}  // namespace mailgauge::metrics
