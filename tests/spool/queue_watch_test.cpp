/*
 * Compares the figures a SpoolWatch keeps from inotify events with those of a fresh ScanQueue
 * listing of the same temporary spool. The fixture holds the spool, the memory budget and a list
 * of layouts, each a directory with the options to scan it by. A test builds a watch, waits for it
 * to agree with the listing, changes the spool or injects events, and waits again. That first
 * agreement matters: it shows the tables are built, so what follows tests their upkeep and not the
 * initial listing. Both sides are rendered to text, so a mismatch shows up as the two renderings.
 */
#include "spool/queue_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "../support/log_capture.h"
#include "../support/spool_fixture.h"
#include "../support/temp_dir.h"

namespace mailgauge::spool {
namespace {

namespace fs = std::filesystem;
using testsupport::DelayLog;
using testsupport::Message;
using testsupport::Render;

struct Layout {
  std::string name;
  std::string dir;  // below the spool
  ScanOptions options;
};

class QueueWatchTest : public ::testing::Test {
 protected:
  QueueWatchTest() {
    for (const char* d : {"incoming", "active", "deferred/0", "deferred/1", "defer/0", "defer/1"}) {
      fs::create_directories(spool_.path() / d);
    }
    // Each set of options is copied from the one before: flat_domains keeps the ages, and
    // hashed_domains keeps ages and domains and adds the descent into subdirectories. The reasons
    // options start from the defaults instead, so they ask for neither ages nor domains.
    ScanOptions flat_ages;
    flat_ages.ages = true;
    ScanOptions flat_domains = flat_ages;
    flat_domains.insight.domains = true;
    ScanOptions hashed_domains = flat_domains;
    hashed_domains.descend = true;
    ScanOptions reasons;
    reasons.descend = true;
    reasons.insight.statuses = true;
    reasons.statuses_if_in = spool_.Path("deferred");
    // defer/ twice on one watch: flat for its count, hashed for its statuses.
    layouts_ = {{"incoming", "incoming", flat_ages},
                {"active", "active", flat_domains},
                {"deferred", "deferred", hashed_domains},
                {"defer flat", "defer", {}},
                {"defer reasons", "defer", reasons}};
  }

  std::string Dir(const Layout& l) const { return spool_.Path(l.dir); }
  // Fixes the clock at kNow for the watch and the listing alike; with the real time, ages could
  // differ merely because the two were asked at different moments.
  ScanOptions At(const Layout& l) const {
    ScanOptions o = l.options;
    o.now = kNow;
    return o;
  }

  // The differences between the watch's figures and a fresh listing's, or
  // empty once they agree.
  std::string Differences(SpoolWatch& watch) {
    std::string diff;
    // One Sync serves all layouts of a pass. When it returns false no table is asked, and each
    // layout reads "no table", which counts as a difference, so a watch that is not ready cannot
    // pass for one that agrees.
    bool fresh = watch.Sync();
    for (const Layout& l : layouts_) {
      std::optional<QueueStats> kept = fresh ? watch.Stats(Dir(l), At(l)) : std::nullopt;
      std::string listed = Render(ScanQueue(nullptr, Dir(l), At(l)));
      std::string watched = kept ? Render(*kept) : "no table\n";
      if (listed != watched) diff += l.name + ":\nlisted  " + listed + "watched " + watched;
    }
    return diff;
  }
  // Waits, within a generous deadline, for the watch to agree with a listing.
  void ExpectAgreement(SpoolWatch& watch, const std::string& after) {
    // Events reach the watch some time after the change, so one comparison would be a race. The
    // first is made without sleeping, and a watch that already agrees costs no delay; one that
    // does not is asked again every 10 ms.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string diff = Differences(watch);
    while (!diff.empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      diff = Differences(watch);
    }
    // An expectation and not an assertion, so the caller goes on to its later steps after a
    // mismatch.
    EXPECT_EQ(diff, "") << "after " << after;
  }

  // Truncates an existing file in place, which keeps its inode and any hard links to it. The
  // temporary stream closes at the end of the statement, so the bytes are in the file on return.
  void Write(const std::string& name, const std::string& body) {
    std::ofstream(spool_.path() / name, std::ios::binary | std::ios::trunc) << body;
  }
  void Append(const std::string& name, const std::string& body) {
    std::ofstream(spool_.path() / name, std::ios::binary | std::ios::app) << body;
  }
  // Replaces an existing target, as rename does, and throws if the source is missing. The churn
  // test calls fs::rename with an error code instead, because its sources are often absent.
  void Move(const std::string& from, const std::string& to) {
    fs::rename(spool_.path() / from, spool_.path() / to);
  }

  // kNow and kT are the same instant in two types and must change together. A message written with
  // kT - 60 is thus 60 seconds old in the figures.
  static constexpr ArrivalTime kNow{std::chrono::seconds(1'800'000'000)};
  static constexpr long kT = 1'800'000'000;
  testsupport::TempDir spool_;
  // The tests that are about running out of memory bring smaller budgets of their own. Watches are
  // locals of the test bodies, so they are gone before this member is destroyed.
  MemoBudget budget_{64 << 20};
  // Tests pick entries by position: 0 is incoming, 1 active and 2 deferred. A new layout therefore
  // belongs at the end, and from then on takes part in every comparison.
  std::vector<Layout> layouts_;
};

// Each change Postfix makes to its spool, one after another, each followed by
// the comparison with a fresh listing.
TEST_F(QueueWatchTest, FiguresEqualAListingAfterEachKindOfChange) {
  Write("deferred/0/OLD", Message(kT - 9000, "a@old.example"));
  Write("defer/0/OLD", DelayLog("4.4.1"));
  SpoolWatch watch(budget_, std::chrono::hours(1), std::chrono::nanoseconds(0));
  ExpectAgreement(watch, "the first listing");

  // The steps build on each other and cannot be reordered freely. A1 goes from incoming to active
  // to deferred/1, is renamed over deferred/0/OLD, returns to active under the name OLD, and is
  // removed there.
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"a new queue file", [&] { Write("incoming/A1", Message(kT - 60, "u@x.example")); }},
      {"incoming to active", [&] { Move("incoming/A1", "active/A1"); }},
      {"active to deferred", [&] { Move("active/A1", "deferred/1/A1"); }},
      {"a delay log", [&] { Write("defer/1/A1", DelayLog("4.7.0")); }},
      {"a recipient added in place",
       [&] { Write("deferred/1/A1", Message(kT - 60, "u@x.example v@y.example")); }},
      {"a delay log rewritten",
       [&] { Write("defer/1/A1", DelayLog("5.1.1") + DelayLog("4.2.2")); }},
      {"appended in place", [&] { Append("deferred/0/OLD", std::string(50, 'y')); }},
      {"status changed only",
       [&] { fs::permissions(spool_.path() / "deferred/0/OLD", fs::perms::owner_read); }},
      {"renamed over another", [&] { Move("deferred/1/A1", "deferred/0/OLD"); }},
      {"deferred back to active", [&] { Move("deferred/0/OLD", "active/OLD"); }},
      {"a link and a FIFO",
       [&] {
         // None of these entries is a regular file, and the links dangle. The watch has to treat
         // them just as the listing does, in a flat queue and in a hash subdirectory.
         fs::create_symlink("/nonexistent", spool_.path() / "incoming/link");
         ::mkfifo(spool_.Path("incoming/fifo").c_str(), 0600);
         fs::create_symlink("/nonexistent", spool_.path() / "deferred/0/link");
       }},
      {"a directory in a flat queue", [&] { fs::create_directory(spool_.path() / "active/sub"); }},
      {"a new hash subdirectory",
       [&] {
         // B1 may be written before the watch covers the new directory, and then no event tells of
         // it; the directory's contents have to be read as well. B2 comes only after the figures
         // agree, so it tests the events of the new directory.
         fs::create_directory(spool_.path() / "deferred/2");
         Write("deferred/2/B1", Message(kT - 5, "w@z.example"));
       }},
      {"a file into the new subdirectory",
       [&] { Write("deferred/2/B2", Message(kT - 7, "w@z.example")); }},
      {"a hash subdirectory removed", [&] { fs::remove_all(spool_.path() / "deferred/2"); }},
      {"a queue file removed", [&] { fs::remove(spool_.path() / "active/OLD"); }},
      {"a delay log removed", [&] { fs::remove(spool_.path() / "defer/1/A1"); }},
      {"a queue removed and made again",
       [&] {
         // An inotify watch belongs to the inode and ends with it. The new directory has the same
         // name but needs a watch of its own, or C1 would go unnoticed.
         fs::remove_all(spool_.path() / "active");
         fs::create_directory(spool_.path() / "active");
         Write("active/C1", Message(kT - 30, "c@c.example"));
       }},
      {"moved out of the watched queues", [&] { Move("active/C1", "elsewhere"); }},
      {"moved in from outside", [&] { Move("elsewhere", "incoming/C1"); }},
  };
  // Waiting after each step ties a mismatch to the change that caused it. In the last two steps
  // "elsewhere" lies directly in the spool, outside every layout, so the watch sees only one half
  // of each rename.
  for (const auto& [name, step] : steps) {
    step();
    ExpectAgreement(watch, name);
  }
}

// A change no event tells of (written through a hard link outside the
// watched directories) stays unseen until an overflow or a reconcile builds
// the table again.
TEST_F(QueueWatchTest, AChangeMissedByTheEventsIsFoundByTheNextListing) {
  const std::vector<std::pair<std::string, std::function<void(SpoolWatch&)>>> recoveries = {
      {"overflow",
       [](SpoolWatch& w) {
         // The kernel reports an overflow with the watch descriptor -1, since it belongs to no
         // directory; hence no directory is passed here.
         w.Inject({-1, IN_Q_OVERFLOW, 0, {}});
       }},
      {"reconcile", [](SpoolWatch& w) { w.ReconcileSoon(); }},
  };
  for (const auto& [name, recover] : recoveries) {
    SCOPED_TRACE(name);
    // Drops the link left by the previous round: create_hard_link fails on an existing name, and
    // the Write below would otherwise still share its file with outside/H.
    fs::remove_all(spool_.path() / "outside");
    fs::create_directories(spool_.path() / "outside");
    Write("deferred/0/H", Message(kT - 100, "h@h.example"));
    SpoolWatch watch(budget_, std::chrono::hours(1), std::chrono::nanoseconds(0));
    ExpectAgreement(watch, "the first listing");
    fs::create_hard_link(spool_.path() / "deferred/0/H", spool_.path() / "outside/H");
    // Adds 1000 bytes to the inode that deferred/0/H also names, so the listing's size grows while
    // the table's stays.
    Append("outside/H", std::string(1000, 'z'));
    const Layout& deferred = layouts_[2];
    ASSERT_TRUE(watch.Sync());
    std::optional<QueueStats> stale = watch.Stats(Dir(deferred), At(deferred));
    ASSERT_TRUE(stale);
    // Proves that the table really is out of date. Without this check the recovery could pass with
    // nothing to recover from.
    EXPECT_NE(stale->size, ScanQueue(nullptr, Dir(deferred), At(deferred)).size);
    recover(watch);
    ExpectAgreement(watch, name);
  }
}

// The events trail the spool: a renamed file's old name may be read after
// another file took it. What was read there must not follow the rename onto a
// file it does not describe.
TEST_F(QueueWatchTest, ARenameCarriesWhatWasReadOnlyForTheFileReadThere) {
  Write("active/X", Message(kT - 10, "a@second.example"));
  Write("deferred/0/X", Message(kT - 20, "a@first.example"));
  Write("incoming/MARK", Message(kT, "m@m.example"));
  SpoolWatch watch(budget_, std::chrono::hours(1), std::chrono::nanoseconds(0));
  ExpectAgreement(watch, "the first listing");
  // As if first.example's file had been read under active/X, then moved to
  // deferred/0/X, and second.example's had taken active/X before the read.
  watch.Inject({-1, IN_MOVED_FROM, 4242, "X"}, Dir(layouts_[1]));
  // The shared cookie 4242 pairs the two events into one rename. Carried along blindly, the
  // figures read from active/X, second.example and 10 seconds, would replace those of
  // deferred/0/X, which is first.example's and 20 seconds old.
  watch.Inject({-1, IN_MOVED_TO, 4242, "X"}, spool_.Path("deferred/0"));
  // Handled after the two: incoming/MARK forgotten although it is there.
  watch.Inject({-1, IN_DELETE, 0, "MARK"}, Dir(layouts_[0]));
  const Layout& incoming = layouts_[0];
  const Layout& deferred = layouts_[2];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::optional<QueueStats> marked;
  // ExpectAgreement cannot serve here, because the injected events make the incoming table differ
  // from the disk on purpose. MARK is the only file in incoming, so a count falling from 1 to 0
  // shows that the rename events before it were handled too.
  while (std::chrono::steady_clock::now() < deadline) {
    if (watch.Sync()) marked = watch.Stats(Dir(incoming), At(incoming));
    if (marked && marked->count == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(marked && marked->count == 0);
  std::optional<QueueStats> kept = watch.Stats(Dir(deferred), At(deferred));
  ASSERT_TRUE(kept);
  // Only deferred is compared: incoming has lost MARK, which is still on disk.
  EXPECT_EQ(Render(*kept), Render(ScanQueue(nullptr, Dir(deferred), At(deferred))));
}

// A scrape that wants only counts (one racing the scraper's timeout) is
// served by the table of a scan that reads more, and builds none of its own.
TEST_F(QueueWatchTest, CountsAloneComeFromATableThatReadsMore) {
  Write("deferred/0/A", Message(kT - 10, "a@a.example"));
  Write("deferred/1/B", Message(kT - 20, "b@b.example"));
  fs::create_directories(spool_.path() / "hold");
  SpoolWatch watch(budget_, std::chrono::hours(1), std::chrono::nanoseconds(0));
  ExpectAgreement(watch, "the first listing");
  // Taken once the tables for all layouts exist, so a further table would show as a smaller
  // remainder at the end.
  const std::int64_t left = budget_.Left();
  ScanOptions counts;
  counts.descend = true;
  counts.now = kNow;
  for (bool name : {false, true}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(watch.Sync());
    std::optional<QueueStats> s = watch.Stats(Dir(layouts_[2]), counts, name);
    ASSERT_TRUE(s);
    EXPECT_EQ(Render(*s), Render(ScanQueue(nullptr, Dir(layouts_[2]), counts)));
  }
  // No layout covers hold, so there is no table to borrow counts from.
  EXPECT_FALSE(watch.Stats(spool_.Path("hold"), counts, false));
  // Had either named a queue, its table would now be built.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Gives a wrongly requested table time to be built, so that the checks below do not pass just by
  // coming too early.
  while (!watch.Live() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(watch.Sync());
  EXPECT_FALSE(watch.Stats(spool_.Path("hold"), counts, false));
  EXPECT_EQ(budget_.Left(), left);
}

// Files moved about as Postfix moves them, from a second thread; once it
// stops, the figures are those of a listing.
TEST_F(QueueWatchTest, AfterChurnTheFiguresEqualAListing) {
  // Fills both hash subdirectories with 100 files each, over seven domains and ages from 0 to 199
  // * 97 = 19303 seconds.
  for (int i = 0; i < 200; ++i) {
    Write("deferred/" + std::to_string(i % 2) + "/D" + std::to_string(i),
          Message(kT - i * 97, "r@d" + std::to_string(i % 7) + ".example"));
  }
  SpoolWatch watch(budget_, std::chrono::hours(1), std::chrono::nanoseconds(0));
  ExpectAgreement(watch, "the first listing");
  std::thread churn([this] {
    // The fixed seed repeats the same draws on each run; what varies is how the watch's reading
    // falls between the changes.
    std::mt19937 random(7);
    for (int i = 0; i < 3000; ++i) {
      std::string id = "M" + std::to_string(random() % 300);
      std::string hash = std::to_string(random() % 2);
      // With 300 ids drawn at random, many renames and removals find no file. An exception leaving
      // the thread's function would end the whole test program, so these errors are dropped.
      std::error_code ignored;
      switch (random() % 6) {
        case 0:
          Write("incoming/" + id, Message(kT - static_cast<long>(random() % 5000),
                                          "r@c" + std::to_string(random() % 9) + ".example"));
          break;
        case 1:
          fs::rename(spool_.path() / "incoming" / id, spool_.path() / "active" / id, ignored);
          break;
        case 2:
          fs::rename(spool_.path() / "active" / id, spool_.path() / "deferred" / hash / id,
                     ignored);
          // Written even if the rename above found nothing, so delay logs without a queue file
          // occur as well.
          Write("defer/" + hash + "/" + id, DelayLog(random() % 2 ? "4.4.1" : "4.7.0"));
          break;
        case 3:
          fs::rename(spool_.path() / "deferred" / hash / id, spool_.path() / "active" / id,
                     ignored);
          fs::remove(spool_.path() / "defer" / hash / id, ignored);
          break;
        case 4:
          // Write would create a missing file; the check keeps this case a rewrite in place.
          if (fs::exists(spool_.path() / "deferred" / hash / id)) {
            Write("deferred/" + hash + "/" + id, Message(kT - 1, "done@c1.example"));
          }
          break;
        default:
          fs::remove(spool_.path() / "active" / id, ignored);
      }
    }
  });
  // Joined before comparing, since a listing taken while files still move has no settled figures
  // to agree with.
  churn.join();
  ExpectAgreement(watch, "the churn");
}

TEST_F(QueueWatchTest, PastTheBudgetTheListingStandsInAndSaysSoOnce) {
  testsupport::LogCapture log;
  for (int i = 0; i < 100; ++i) Write("incoming/F" + std::to_string(i), Message(kT, "a@b.c"));
  MemoBudget tiny(1024);
  {
    // The inner scope destroys the watch before the budget is examined, which must then have all
    // its 1024 bytes back.
    SpoolWatch watch(tiny, std::chrono::hours(1), std::chrono::nanoseconds(0));
    const Layout& incoming = layouts_[0];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Asking for the figures is what makes the watch try to build the table, so the loop keeps
    // asking until the log tells of the limit. Each answer until then must be empty, which leaves
    // the caller to list for itself.
    while (log.Text().find("past memo_max_bytes") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      ASSERT_TRUE(watch.Sync());
      EXPECT_FALSE(watch.Stats(Dir(incoming), At(incoming)));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Asks again after the message, which gives a second one the chance to appear before the log
    // is searched for it.
    EXPECT_FALSE(watch.Stats(Dir(incoming), At(incoming)));
    EXPECT_FALSE(watch.Live());
  }
  EXPECT_EQ(tiny.Left(), 1024);
  std::string text = log.Text();
  std::size_t first = text.find("past memo_max_bytes");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("past memo_max_bytes", first + 1), std::string::npos) << text;
}

// Domains of files long gone fill the interned names; with more than one
// domain queue, the queue that finds it full moves to a new generation while
// the others still refer to the old, and every table keeps answering.
TEST_F(QueueWatchTest, NewDomainsPastTheInternedNamesKeepEveryTableAnswering) {
  ScanOptions flat_domains = layouts_[1].options;
  // Incoming is now kept twice, with and without domains, which makes three tables that refer to
  // interned names.
  layouts_.push_back({"incoming domains", "incoming", flat_domains});
  testsupport::LogCapture log;
  MemoBudget small(400'000);
  SpoolWatch watch(small, std::chrono::hours(1), std::chrono::nanoseconds(0));
  ExpectAgreement(watch, "the first listing");
  const char* queues[] = {"incoming/", "active/", "deferred/0/", "deferred/1/"};
  // Forty rounds of 200 files bring 8000 new base domains, each also used below a label of 60
  // letters. Those labels alone come to 480,000 bytes, more than the budget of 400,000, although
  // only 200 files exist at a time.
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 200; ++i) {
      std::string id = "R" + std::to_string(i);
      std::string domain = "d" + std::to_string(round * 200 + i) + ".example";
      std::string queue = queues[(round + i) % 4];
      // The queue of an id changes with the round: R0 is in incoming in round 0 and in active in
      // round 1. The old copy is removed wherever it lies; removing an absent file is no error.
      for (const char* q : queues) fs::remove(spool_.path() / (std::string(q) + id));
      Write(queue + id,
            Message(kT - i, "u@" + domain + " v@" + std::string(60, 'l') + "." + domain));
    }
    // Each round read before the next replaces it.
    ExpectAgreement(watch, "round " + std::to_string(round));
  }
  // Confirms that the names did fill up; otherwise the rounds would have passed without trying the
  // change of generation.
  EXPECT_NE(log.Text().find("the interned names are full"), std::string::npos);
}

TEST_F(QueueWatchTest, AWatcherThatEndsIsStartedAgainAndSaysSo) {
  testsupport::LogCapture log;
  Write("deferred/0/A", Message(kT - 10, "a@a.example"));
  SpoolWatch watch(budget_, std::chrono::hours(1), std::chrono::nanoseconds(0));
  ExpectAgreement(watch, "the first listing");
  watch.InjectFailure();
  // The thread ends at its next tick; the first scrape to see it starts
  // another, and lists meanwhile.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Stops at the first Sync that returns false. Should none do so before the deadline, the search
  // for the log message below fails the test.
  while (watch.Sync() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Written after the old watcher has ended, so agreement depends on the new one finding the file.
  Write("active/B", Message(kT - 5, "b@b.example"));
  ExpectAgreement(watch, "the restart");
  std::string text = log.Text();
  std::size_t stopped = text.find("the watcher stopped: a failure injected by a test");
  ASSERT_NE(stopped, std::string::npos) << text;
  // Searching on from one past the first match finds any repeat, so a single failure must be
  // logged once although many scrapes follow it.
  EXPECT_EQ(text.find("the watcher stopped", stopped + 1), std::string::npos) << text;
  EXPECT_NE(text.find("the watcher started again"), std::string::npos) << text;
}

}  // namespace
}  // namespace mailgauge::spool
