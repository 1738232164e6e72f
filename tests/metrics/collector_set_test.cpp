#include "metrics/postfix.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "../support/capture_fd.h"
#include "../support/log_capture.h"
#include "../support/queue_record.h"
#include "exporter/scrape_deadline.h"
#include "spool/scan_pool.h"
#include "spool/shared_scan.h"

namespace mailgauge::metrics {
namespace {

using spool::DirEntry;
using spool::DirReader;
using spool::DirVisitor;
using spool::FileInfo;
using spool::ScanPool;
using spool::SharedScan;

namespace fs = std::filesystem;
namespace prom = platform::prom;

class CollectingSink : public prom::MetricSink {
 public:
  void Send(prom::Metric metric) override { metrics.push_back(std::move(metric)); }
  std::map<std::string, double> Values() const {
    std::map<std::string, double> v;
    for (const prom::Metric& m : metrics) v[m.desc->fq_name()] = m.value;
    return v;
  }
  std::vector<prom::Metric> metrics;
};

class FileEntry final : public DirEntry {
 public:
  std::string_view Name() const override { return "f"; }
  bool IsDir() const override { return false; }
  platform::Result<FileInfo> Info() const override { return FileInfo{false, 10}; }
};

// A spool whose k-th listing of a directory holds k files of 10 bytes, so
// every figure tells which scan it came from. Listings wait while the gate
// is closed; listings of `failing` fail.
class FakeSpool {
 public:
  DirReader Reader() {
    return [this](const std::string& path, const DirVisitor& visit) { return List(path, visit); };
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  void Open() {
    std::lock_guard lock(mu_);
    closed_ = false;
    cv_.notify_all();
  }
  void WaitBlocked(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return blocked_ >= n; });
  }
  int Blocked() {
    std::lock_guard lock(mu_);
    return blocked_;
  }
  std::map<std::string, int> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::string failing;

 private:
  platform::Error List(const std::string& path, const DirVisitor& visit) {
    int k;
    {
      std::unique_lock lock(mu_);
      k = ++calls_[path];
      ++blocked_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !closed_; });
      --blocked_;
    }
    if (path == failing) return platform::Error("open " + path + ": permission denied");
    for (int i = 0; i < k; ++i) visit(FileEntry());
    return {};
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int blocked_ = 0;
  std::map<std::string, int> calls_;
};

const char* const kNames[] = {"postfix_maildrop_count",
                              "postfix_maildrop_size_bytes",
                              "postfix_hold_count",
                              "postfix_hold_size_bytes",
                              "postfix_incoming_count",
                              "postfix_incoming_size_bytes",
                              "postfix_active_count",
                              "postfix_active_size_bytes",
                              "postfix_defer_count",
                              "postfix_defer_size_bytes",
                              "postfix_collection_timestamp_seconds"};
const char* const kQueues[] = {"maildrop", "hold", "incoming", "active", "defer"};

std::shared_ptr<PostfixCollectorSet> NewSet(FakeSpool& spool) {
  std::vector<std::shared_ptr<PostfixCollector>> collectors;
  for (const char* name : kNames) {
    collectors.push_back(NewPostfixCollector(name, "help", {}, "/spool"));
    collectors.back()->ReadDirFunc = spool.Reader();
  }
  return std::make_shared<PostfixCollectorSet>(std::move(collectors));
}

// The figures of a gather answered from the k-th scan, in emission order.
std::vector<std::pair<std::string, double>> FromScan(int k, const std::string& failing_queue = "") {
  std::vector<std::pair<std::string, double>> out;
  for (const char* q : kQueues) {
    if (q == failing_queue) continue;
    out.emplace_back(std::string("postfix_") + q + "_count", k);
    out.emplace_back(std::string("postfix_") + q + "_size_bytes", 10 * k);
  }
  return out;
}

std::vector<std::pair<std::string, double>> QueueFigures(const CollectingSink& sink) {
  std::vector<std::pair<std::string, double>> out;
  for (const prom::Metric& m : sink.metrics) {
    if (m.desc->fq_name() != "postfix_collection_timestamp_seconds") {
      out.emplace_back(m.desc->fq_name(), m.value);
    }
  }
  return out;
}

TEST(PostfixCollectorSetTest, OneListingPerQueueFeedsBothGauges) {
  FakeSpool spool;
  auto set = NewSet(spool);
  for (int scrape = 1; scrape <= 2; ++scrape) {
    CollectingSink sink;
    set->Collect(sink);
    EXPECT_EQ(QueueFigures(sink), FromScan(scrape));
    EXPECT_EQ(sink.metrics.back().desc->fq_name(), "postfix_collection_timestamp_seconds");
  }
  std::map<std::string, int> want;
  for (const char* q : kQueues) want[std::string("/spool/") + q] = 2;
  EXPECT_EQ(spool.Calls(), want);  // nothing kept between scrapes, nothing listed twice
}

// A scrape that arrives while a scan runs waits for the next one; all that
// arrive meanwhile share it; each writes its own lines for a broken queue.
TEST(PostfixCollectorSetTest, ScrapesArrivingDuringAScanShareTheNextOne) {
  FakeSpool spool;
  spool.failing = "/spool/hold";
  auto set = NewSet(spool);
  testsupport::CaptureFd err;
  spool.Close();
  CollectingSink first;
  std::jthread a([&] { set->Collect(first); });
  // The five queues are listed at once, as far as the pool has threads.
  const int at_once = static_cast<int>(std::min<std::size_t>(5, ScanPool::Shared().helpers() + 1));
  spool.WaitBlocked(at_once);

  constexpr int kLate = 3;
  CollectingSink late[kLate];
  std::vector<std::jthread> threads;
  for (CollectingSink& sink : late) threads.emplace_back([&set, &sink] { set->Collect(sink); });
  // All wait, or one has wrongly begun a scan of its own.
  while (set->Waiting() < kLate && spool.Blocked() <= at_once) std::this_thread::yield();
  spool.Open();
  a.join();
  threads.clear();
  std::string written = err.Text();
  err.Restore();

  EXPECT_EQ(QueueFigures(first), FromScan(1, "hold"));
  for (const CollectingSink& sink : late) EXPECT_EQ(QueueFigures(sink), FromScan(2, "hold"));
  for (const auto& [path, calls] : spool.Calls()) EXPECT_EQ(calls, 2) << path;

  const std::string line =
      "队列hold采集失败: error reading queue directory: open /spool/hold: permission denied\n";
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = written.find(line, at)) != std::string::npos; at += line.size()) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u * (1 + kLate)) << written;
}

TEST(PostfixCollectorSetTest, CollectorsOfOneDirectoryShareItsListing) {
  FakeSpool spool;
  std::vector<std::shared_ptr<PostfixCollector>> collectors;
  for (const char* name :
       {"postfix_hold_count", "postfix_hold_size_bytes", "postfix_hold_total", "postfix_count",
        "postfix__count", "postfix_collection_timestamp_seconds"}) {
    collectors.push_back(NewPostfixCollector(name, "help", {}, "/spool/"));
    collectors.back()->ReadDirFunc = spool.Reader();
  }
  collectors.push_back(NewPostfixCollector("postfix_hold_count", "help", {}, "/other"));
  collectors.back()->ReadDirFunc = spool.Reader();
  PostfixCollectorSet set(std::move(collectors));
  CollectingSink sink;
  testsupport::CaptureFd err;
  set.Collect(sink);
  std::string written = err.Text();
  err.Restore();
  EXPECT_EQ(spool.Calls(),
            (std::map<std::string, int>{{"/other/hold", 1}, {"/spool", 1}, {"/spool/hold", 1}}));
  EXPECT_EQ(sink.metrics.size(), 5u);  // two hold gauges, the spool root's, the clock, /other's
  EXPECT_NE(written.find("未知指标类型: total"), std::string::npos);
  EXPECT_NE(written.find("无效指标格式: postfix_count"), std::string::npos);
}

// A spool of `files` queue files of 10 bytes in each queue, whose heads
// arrived `phase` thousand seconds before kEpoch. Only full scans read heads,
// and they wait while the heads are held.
class PhasedSpool {
 public:
  static constexpr std::int64_t kEpoch = 2'000'000'000;

  DirReader Reader() {
    return [this](const std::string&, const DirVisitor& visit) {
      for (int i = 0; i < files.load(); ++i) visit(Entry(*this));
      return platform::Error();
    };
  }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  std::atomic<int> files{1};
  std::atomic<int> phase{1};

 private:
  class Entry final : public DirEntry {
   public:
    explicit Entry(PhasedSpool& spool) : spool_(spool) {}
    std::string_view Name() const override { return "f"; }
    bool IsDir() const override { return false; }
    platform::Result<FileInfo> Info() const override {
      FileInfo fi;
      fi.size = 10;
      fi.is_regular = true;
      return fi;
    }
    platform::Result<std::size_t> ReadHead(std::span<char> buf) const override {
      std::unique_lock lock(spool_.mu_);
      spool_.cv_.wait(lock, [this] { return !spool_.held_; });
      std::string head =
          testsupport::QueueRecord('C', "             308              12                1") +
          testsupport::QueueRecord('T', std::to_string(kEpoch - 1000 * spool_.phase.load()) + " 0");
      std::size_t n = std::min(head.size(), buf.size());
      std::copy_n(head.data(), n, buf.data());
      return n;
    }

   private:
    PhasedSpool& spool_;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

std::atomic<std::int64_t> test_clock{0};
std::chrono::system_clock::time_point TestNow() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(test_clock.load()));
}

// One gather by `deadline` (none: unset), as name -> value.
std::map<std::string, double> GatherBy(PostfixCollectorSet& set,
                                       exporter::ScrapeDeadline deadline) {
  exporter::ScopedScrapeDeadline scope(deadline);
  CollectingSink sink;
  set.Collect(sink);
  return sink.Values();
}

void AwaitInsightScans(const PostfixCollectorSet& set, std::uint64_t n) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (set.InsightScansEnded() < n && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(set.InsightScansEnded(), n);
}

class DeadlineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = nowFunc;
    nowFunc = &TestNow;
  }
  void TearDown() override {
    spool_.Release();  // the set's end waits for its scan
    set_.reset();
    nowFunc = saved_;
  }
  void Make(bool message_age) {
    std::vector<std::shared_ptr<PostfixCollector>> collectors;
    for (const char* name : kNames) {
      collectors.push_back(NewPostfixCollector(name, "help", {}, "/spool"));
      collectors.back()->ReadDirFunc = spool_.Reader();
    }
    set_ = std::make_shared<PostfixCollectorSet>(std::move(collectors));
    exporter::Config config = exporter::DefaultConfig();
    config.Queues.SpoolDirectory = "/spool";
    config.Queues.Extra = {"deferred"};
    config.Queues.MessageAge = message_age;
    config.Queues.MemoMaxBytes = 0;  // every full scan reads every head
    set_->Configure(config);
  }
  // A scrape at `at` seconds after the epoch with `files` per queue, whose
  // scraper waits `wait` (the deadline is then already past with zero).
  std::map<std::string, double> Scrape(std::int64_t at, int files, std::chrono::milliseconds wait) {
    test_clock = PhasedSpool::kEpoch + at;
    spool_.files = files;
    return GatherBy(*set_, std::chrono::steady_clock::now() + wait);
  }

  PhasedSpool spool_;
  std::shared_ptr<PostfixCollectorSet> set_;
  std::chrono::system_clock::time_point (*saved_)() = nullptr;
};

constexpr const char* kAge = "postfix_queue_insight_age_seconds";
constexpr const char* kOldest = "postfix_hold_oldest_message_age_seconds";
constexpr const char* kDeferredOldest = "postfix_deferred_oldest_message_age_seconds";

// Counts always come from a listing of the scrape's own; ages from the last
// full scan that ended by the deadline, which says how old they are.
TEST_F(DeadlineTest, TheReplyKeepsTheDeadlineAndTheLateScanServesTheNext) {
  Make(true);
  const auto far = std::chrono::seconds(60);
  const auto near = std::chrono::milliseconds(200);
  const auto past = std::chrono::milliseconds(0);

  // No full scan has ended: counts alone.
  spool_.Hold();
  std::map<std::string, double> first = Scrape(0, 1, near);
  EXPECT_EQ(first["postfix_hold_count"], 1);
  EXPECT_EQ(first["postfix_deferred_count"], 1);
  EXPECT_EQ(first["postfix_deferred_size_bytes"], 10);
  EXPECT_FALSE(first.count(kOldest));
  EXPECT_FALSE(first.count(kAge));
  spool_.Release();
  AwaitInsightScans(*set_, 1);

  // In time: everything from the scan this scrape asked for.
  spool_.phase = 2;
  std::map<std::string, double> fresh = Scrape(5, 2, far);
  EXPECT_EQ(fresh["postfix_hold_count"], 2);
  EXPECT_EQ(fresh["postfix_deferred_size_bytes"], 20);
  EXPECT_EQ(fresh[kOldest], 5 + 2000);
  EXPECT_EQ(fresh[kDeferredOldest], 5 + 2000);
  EXPECT_EQ(fresh[kAge], 0);

  // Its scan cannot end: counts of now, ages of the scan at 5 s.
  spool_.Hold();
  spool_.phase = 3;
  std::map<std::string, double> late = Scrape(20, 3, near);
  EXPECT_EQ(late["postfix_hold_count"], 3);
  EXPECT_EQ(late["postfix_deferred_count"], 3);
  EXPECT_EQ(late[kOldest], 5 + 2000);
  EXPECT_EQ(late[kDeferredOldest], 5 + 2000);
  EXPECT_EQ(late[kAge], 15);
  // The scan that missed them ends and serves the next scrape, even one that
  // cannot wait at all; the scan it asks for is held.
  spool_.Release();
  AwaitInsightScans(*set_, 3);
  spool_.Hold();
  std::map<std::string, double> next = Scrape(30, 4, past);
  EXPECT_EQ(next["postfix_hold_count"], 4);
  EXPECT_EQ(next[kOldest], 20 + 3000);
  EXPECT_EQ(next[kDeferredOldest], 20 + 3000);
  EXPECT_EQ(next[kAge], 10);
  spool_.Release();

  // Without a deadline, as before: everything fresh, and no age of insight.
  std::map<std::string, double> plain = GatherBy(*set_, std::nullopt);
  EXPECT_EQ(plain["postfix_hold_count"], 4);
  EXPECT_EQ(plain[kOldest], 30 + 3000);
  EXPECT_FALSE(plain.count(kAge));
}

// Without a setting that reads heads, a deadline changes nothing: no thread,
// no new family, the same figures.
TEST_F(DeadlineTest, WithoutInsightSettingsTheDeadlineIsIgnored) {
  Make(false);
  spool_.Hold();  // nothing may read a head
  std::map<std::string, double> with = Scrape(0, 2, std::chrono::milliseconds(0));
  std::map<std::string, double> without = GatherBy(*set_, std::nullopt);
  EXPECT_EQ(with, without);
  EXPECT_EQ(with["postfix_deferred_count"], 2);
  EXPECT_FALSE(with.count(kAge));
  EXPECT_EQ(set_->InsightScansEnded(), 0u);
}

// The real spool (28 deferred and 12 held messages, a delay log each) under
// two sets, one of them watching.
class WatchSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "watch-set-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    spool_ = tmpl;
    std::string untar =
        "tar --warning=no-timestamp -xzf " FIXTURE_DIR "/postfix_spool.tar.gz -C " + spool_;
    ASSERT_EQ(std::system(untar.c_str()), 0);
  }
  void TearDown() override { std::filesystem::remove_all(spool_); }

  std::shared_ptr<PostfixCollectorSet> Make(bool watch,
                                            std::int64_t memo_max_bytes = 134217728) const {
    std::vector<std::shared_ptr<PostfixCollector>> collectors;
    for (const char* name : kNames) collectors.push_back(NewPostfixCollector(name, "h", {}, ""));
    auto set = std::make_shared<PostfixCollectorSet>(std::move(collectors));
    exporter::Config config = exporter::DefaultConfig();
    config.QueuesGiven = true;
    config.Queues.SpoolDirectory = spool_;
    config.Queues.Extra = {"deferred"};
    config.Queues.MessageAge = true;
    config.Queues.Domains.Queues = {"deferred", "hold"};
    config.Queues.DeferReasons = true;
    config.Queues.MemoMaxBytes = memo_max_bytes;
    config.Queues.Watch = watch;
    config.Queues.WatchReconcile = std::chrono::hours(1);
    set->Configure(config);
    return set;
  }
  // Every sample but the clock's and the watch's own, as text.
  static std::multiset<std::string> Figures(PostfixCollectorSet& set,
                                            std::map<std::string, double>* answering) {
    CollectingSink sink;
    set.Collect(sink);
    std::multiset<std::string> out;
    for (const prom::Metric& m : sink.metrics) {
      const std::string& name = m.desc->fq_name();
      std::string labels;
      for (const std::string& l : m.label_values) labels += l + ",";
      if (name == "postfix_queue_watch_answering") {
        if (answering) (*answering)[labels] = m.value;
      } else if (name != "postfix_collection_timestamp_seconds" &&
                 name.find("age_seconds") == std::string::npos) {
        out.insert(name + "{" + labels + "} " + std::to_string(m.value));
      }
    }
    return out;
  }

  std::string spool_;
};

// With the watch, the tables answer once built, and say so; until then a
// listing stands in. Either way the figures are those of a set without the
// watch, the delay logs of held messages left out (the real spool: 28
// deferred and 12 held messages, a delay log each).
// README's table of the queue families' labels against what a set with
// every setting on publishes: each family and label has its row, and no row
// names one that is not published.
TEST_F(WatchSetTest, ReadmeNamesEveryLabelOfTheQueueFamilies) {
  std::shared_ptr<PostfixCollectorSet> set = Make(/*watch=*/true);
  CollectingSink sink;
  set->Collect(sink);
  std::set<std::pair<std::string, std::string>> published;
  std::set<std::string> queues;
  for (const prom::Metric& m : sink.metrics) {
    std::string family = m.desc->fq_name();
    // A family per queue is one row, its queue word shown as <queue>.
    for (const char* measure : {"_domain_messages", "_domain_oldest_message_age_seconds"}) {
      if (family.ends_with(measure)) family = std::string("postfix_<queue>") + measure;
    }
    const std::vector<std::string>& labels = m.desc->variable_labels();
    for (std::size_t i = 0; i < labels.size(); ++i) {
      published.emplace(family, labels[i]);
      if (labels[i] == "queue") queues.insert(m.label_values[i]);
    }
  }
  std::set<std::pair<std::string, std::string>> rows;
  std::ifstream readme(FIXTURE_DIR "/../../README.md");
  static const std::regex row(R"(^\| `([a-z_<>]+)` \| `([a-z_]+)` \| .* \|$)");
  bool in_table = false;
  for (std::string line; std::getline(readme, line);) {
    if (line == "| queue family | label | values |") {
      in_table = true;
    } else if (in_table && !line.starts_with("|---")) {
      std::smatch m;
      if (!std::regex_match(line, m, row)) break;
      EXPECT_TRUE(rows.emplace(m[1], m[2]).second) << "twice: " << line;
    }
  }
  EXPECT_EQ(rows, published);
  EXPECT_EQ(queues,
            (std::set<std::string>{"maildrop", "hold", "incoming", "active", "defer", "deferred"}));
}

TEST_F(WatchSetTest, TheTablesAnswerWithTheFiguresOfAListing) {
  testsupport::LogCapture captured;
  std::shared_ptr<PostfixCollectorSet> plain = Make(false);
  std::shared_ptr<PostfixCollectorSet> watched = Make(true);
  std::multiset<std::string> listed = Figures(*plain, nullptr);
  double reasons = 0;
  for (const std::string& f : listed) {
    if (f.starts_with("postfix_deferred_recipients_by_status")) {
      reasons += std::stod(f.substr(f.rfind(' ') + 1));
    }
  }
  EXPECT_EQ(reasons, 28) << "the held messages' 12 delay logs left out";

  std::map<std::string, double> answering;
  EXPECT_EQ(Figures(*watched, &answering), listed) << "a listing stands in";
  EXPECT_EQ(answering["deferred,"], 0);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto all_answer = [&answering] {
    return !answering.empty() && std::all_of(answering.begin(), answering.end(),
                                             [](const auto& a) { return a.second == 1; });
  };
  while (!all_answer() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(Figures(*watched, &answering), listed);
  }
  EXPECT_TRUE(all_answer());
  EXPECT_EQ(answering.size(), 6u) << "the five and deferred";
  // One table of deferred serves its figures and tells which delay logs count.
  std::string text = captured.Text();
  std::size_t first = text.find(spool_ + "/deferred built from a listing");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find(spool_ + "/deferred built from a listing", first + 1), std::string::npos)
      << text;
  // A held message released and deferred again: its delay log counts.
  std::filesystem::path held = *std::filesystem::directory_iterator(spool_ + "/hold");
  std::filesystem::path log;
  for (const auto& e : std::filesystem::recursive_directory_iterator(spool_ + "/defer")) {
    if (e.path().filename() == held.filename()) log = e.path();
  }
  ASSERT_FALSE(log.empty());
  std::filesystem::rename(held, spool_ + "/deferred/" + log.parent_path().filename().string() +
                                    "/" + held.filename().string());
  listed = Figures(*plain, nullptr);
  std::multiset<std::string> seen = Figures(*watched, &answering);
  while (seen != listed && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen = Figures(*watched, &answering);
  }
  EXPECT_EQ(seen, listed);
}

// Past the budget the tables come first: the memos, which stand in until the
// tables answer, are emptied once and left unused; when the tables still do
// not fit, the memos serve again. The figures are a listing's throughout.
TEST_F(WatchSetTest, PastTheBudgetTheMemosMakeRoomOnceThenServe) {
  testsupport::LogCapture captured;
  std::shared_ptr<PostfixCollectorSet> plain = Make(false);
  std::shared_ptr<PostfixCollectorSet> watched = Make(true, 1024);
  const std::multiset<std::string> listed = Figures(*plain, nullptr);
  EXPECT_EQ(Figures(*watched, nullptr), listed);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (captured.Text().find("past memo_max_bytes") == std::string::npos &&
         std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(captured.Text().find("past memo_max_bytes"), std::string::npos);
  EXPECT_EQ(Figures(*watched, nullptr), listed);
  EXPECT_TRUE(watched->MemosYield()) << "the memos made room";
  // The tables built again at once, and past the budget again.
  while (watched->MemosYield() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(Figures(*watched, nullptr), listed);
  }
  EXPECT_FALSE(watched->MemosYield()) << "the memos serve again";
  EXPECT_EQ(Figures(*watched, nullptr), listed);
}

// A runner that throws leaves no one stranded: the waiters of the round it
// ran find it neither running nor done, and one of them runs it again.
TEST(SharedScanTest, WaitersOfAFailedRunnerScanThemselves) {
  SharedScan<int> shared;
  std::mutex mu;
  std::condition_variable cv;
  bool first_scanning = false, release = false;
  int scans = 0;
  std::jthread first([&] {
    shared.Next([&] {
      std::unique_lock lock(mu);
      ++scans;
      first_scanning = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      return std::make_shared<const int>(1);
    });
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return first_scanning; });
  }
  // Both join the round after the first; whichever runs it fails.
  auto scan = [&]() -> std::shared_ptr<const int> {
    std::lock_guard lock(mu);
    if (++scans == 2) throw std::runtime_error("scan failed");
    return std::make_shared<const int>(7);
  };
  struct Outcome {
    std::shared_ptr<const int> got;
    bool threw = false;
  };
  Outcome a, b;
  auto join = [&](Outcome& out) {
    try {
      out.got = shared.Next(scan);
    } catch (const std::runtime_error&) {
      out.threw = true;
    }
  };
  std::jthread ta([&] { join(a); });
  std::jthread tb([&] { join(b); });
  while (shared.Waiting() < 2) std::this_thread::yield();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  first.join();
  ta.join();
  tb.join();
  EXPECT_NE(a.threw, b.threw) << "exactly one ran the round and failed";
  const Outcome& other = a.threw ? b : a;
  ASSERT_TRUE(other.got);
  EXPECT_EQ(*other.got, 7);
  EXPECT_EQ(scans, 3);
}

std::vector<std::string> Names(const CollectingSink& sink) {
  std::vector<std::string> out;
  for (const prom::Metric& m : sink.metrics) out.push_back(m.desc->fq_name());
  return out;
}

const prom::Metric* Find(const CollectingSink& sink, const std::string& name) {
  for (const prom::Metric& m : sink.metrics) {
    if (m.desc->fq_name() == name) return &m;
  }
  return nullptr;
}

std::string Head(long arrival) {
  return testsupport::QueueRecord(
             'C', "             308              12                1                0") +
         testsupport::QueueRecord('T', std::to_string(arrival) + " 250000") + std::string(300, 'M');
}

std::shared_ptr<PostfixCollectorSet> TableSet() {
  std::vector<std::shared_ptr<PostfixCollector>> collectors;
  for (const char* q : {"maildrop", "hold", "incoming", "active", "defer"}) {
    for (const char* m : {"_count", "_size_bytes"}) {
      collectors.push_back(
          NewPostfixCollector(std::string("postfix_") + q + m, "help", {}, "/nonexistent"));
    }
  }
  collectors.push_back(
      NewPostfixCollector("postfix_collection_timestamp_seconds", "help", {}, "/nonexistent"));
  return std::make_shared<PostfixCollectorSet>(std::move(collectors));
}

// The section in use on a spool of its own; absent, the eleven alone.
TEST(CollectorSetTest, QueuesSectionAddsFamiliesFromTheSamePass) {
  const fs::path root_ =
      fs::temp_directory_path() / ("collector-set-" + std::to_string(::getpid()));
  fs::remove_all(root_);
  auto Write = [](const fs::path& p, const std::string& body) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << body;
  };
  long now = 1'800'000'000;
  for (const char* q : {"maildrop", "incoming", "active"}) fs::create_directories(root_ / q);
  Write(root_ / "hold" / "H1", Head(now - 400));
  Write(root_ / "defer" / "4" / "D1", "delay log");
  Write(root_ / "deferred" / "4" / "D1", Head(now - 3000));
  Write(root_ / "deferred" / "F" / "D2", Head(now - 50));

  auto saved = nowFunc;
  nowFunc = [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  };
  auto set = TableSet();
  exporter::Config config = exporter::DefaultConfig();
  set->Configure(config);
  testsupport::CaptureFd err;
  CollectingSink plain;
  set->Collect(plain);
  EXPECT_EQ(Names(plain), std::vector<std::string>{"postfix_collection_timestamp_seconds"});

  config.Queues.SpoolDirectory = root_.string();
  config.Queues.Extra = {"deferred", "corrupt"};
  config.Queues.MessageAge = true;
  set->Configure(config);
  CollectingSink sink;
  std::size_t before = err.Text().size();
  set->Collect(sink);
  std::string written = err.Text().substr(before);
  err.Restore();
  nowFunc = saved;
  // Like the five: two lines for a queue that cannot be read, no family.
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 2) << written;
  EXPECT_NE(written.find("队列corrupt采集失败: error reading queue directory: open "),
            std::string::npos);

  std::vector<std::string> names = Names(sink);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{
                       "postfix_active_count",
                       "postfix_active_message_age_seconds",
                       "postfix_active_oldest_message_age_seconds",
                       "postfix_active_size_bytes",
                       "postfix_collection_timestamp_seconds",
                       "postfix_defer_count",
                       "postfix_defer_size_bytes",
                       "postfix_deferred_count",
                       "postfix_deferred_message_age_seconds",
                       "postfix_deferred_oldest_message_age_seconds",
                       "postfix_deferred_size_bytes",
                       "postfix_hold_count",
                       "postfix_hold_message_age_seconds",
                       "postfix_hold_oldest_message_age_seconds",
                       "postfix_hold_size_bytes",
                       "postfix_incoming_count",
                       "postfix_incoming_message_age_seconds",
                       "postfix_incoming_oldest_message_age_seconds",
                       "postfix_incoming_size_bytes",
                       "postfix_maildrop_count",
                       "postfix_maildrop_message_age_seconds",
                       "postfix_maildrop_oldest_message_age_seconds",
                       "postfix_maildrop_size_bytes",
                   }));  // corrupt is missing: no such directory
  EXPECT_EQ(Find(sink, "postfix_deferred_count")->value, 2);
  EXPECT_EQ(Find(sink, "postfix_defer_count")->value, 0);
  EXPECT_DOUBLE_EQ(Find(sink, "postfix_deferred_oldest_message_age_seconds")->value, 3000 - 0.25);
  EXPECT_DOUBLE_EQ(Find(sink, "postfix_hold_oldest_message_age_seconds")->value, 400 - 0.25);
  EXPECT_EQ(Find(sink, "postfix_maildrop_oldest_message_age_seconds")->value, 0);
  const prom::Metric* h = Find(sink, "postfix_deferred_message_age_seconds");
  ASSERT_TRUE(h->histogram);
  EXPECT_EQ(h->type, prom::MetricType::kHistogram);
  EXPECT_EQ(h->histogram->count, 2u);
  EXPECT_EQ(h->histogram->buckets.at(300), 1u);
  EXPECT_EQ(h->histogram->buckets.at(4800), 2u);
  fs::remove_all(root_);
}

}  // namespace
}  // namespace mailgauge::metrics
