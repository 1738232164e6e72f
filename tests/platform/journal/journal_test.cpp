/*
 * Runs Follow on its own thread over a temporary directory while the test writes real journal
 * files there, and checks the entries, states and read errors that a recording sink collects. A
 * test writes a file, waits on the sink for what that file should cause, and only then takes the
 * next step, so the order of events is fixed without sleeps. Read failures come from a
 * process-wide flag checked in front of sd_journal_next.
 */
#include "platform/journal/journal.h"

#include <stdio.h>
#include <sys/wait.h>
#include <systemd/sd-journal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../support/source_recorder.h"
#include "../../support/temp_dir.h"

// sd_journal_next, through the linker's --wrap: while `failing` is set
// every read fails as a damaged journal's would.
std::atomic<bool> failing{false};
extern "C" int __real_sd_journal_next(sd_journal* j);
// The linker binds calls of sd_journal_next to this function and the __real_ name to the library's
// own. The test thread sets the flag while the follower's thread reads it, hence the atomic.
extern "C" int __wrap_sd_journal_next(sd_journal* j) {
  return failing.load() ? -EIO : __real_sd_journal_next(j);
}

namespace platform::journal {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class Recorder : public testsupport::SourceRecorder<Sink> {
 public:
  void Record(const platform::journal::Entry& e) override {
    // An entry becomes one line, "identifier: message [uid]". A missing field shows as empty text,
    // so an entry with neither identifier nor uid gives ": no identifier []".
    Note([&] {
      lines.push_back(std::string(e.identifier) + ": " + std::string(e.message) + " [" +
                      std::string(e.uid) + "]");
    });
  }
};

// An empty identifier or uid leaves that field out of the entry altogether.
struct Written {
  int facility;
  std::string identifier;
  std::string message;
  std::string uid = {};
};

// Writes `entries` into the journal file `file` as systemd-journal-remote
// does from the journal export format; each call's entries come after the
// ones before.
void WriteJournal(const std::string& file, const std::vector<Written>& entries) {
  // Counts on across calls, so an entry is stamped one millisecond after the one written before
  // it, even when that went into another file. The third entry gets 1700000000003000 and 3000
  // microseconds. The shared boot ID keeps the monotonic stamps comparable between files.
  static int clock = 0;
  std::string command = "/lib/systemd/systemd-journal-remote -o '" + file + "' - 2>/dev/null";
  FILE* out = ::popen(command.c_str(), "w");
  ASSERT_NE(out, nullptr);
  for (const Written& e : entries) {
    ++clock;
    fprintf(out,
            "__REALTIME_TIMESTAMP=%lld\n__MONOTONIC_TIMESTAMP=%d\n"
            "_BOOT_ID=0123456789abcdef0123456789abcdef\nSYSLOG_FACILITY=%d\n",
            1700000000000000LL + clock * 1000LL, clock * 1000, e.facility);
    if (!e.identifier.empty()) fprintf(out, "SYSLOG_IDENTIFIER=%s\n", e.identifier.c_str());
    if (!e.uid.empty()) fprintf(out, "_UID=%s\n", e.uid.c_str());
    // The blank line ends the entry in the export format.
    fprintf(out, "MESSAGE=%s\n\n", e.message.c_str());
  }
  // pclose waits for the program to exit, so the file is complete when this returns. A failed
  // assertion leaves only this helper; the calling test runs on.
  int status = ::pclose(out);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
}

class JournalTest : public testing::Test {
 protected:
  // The thread reads options_, so a test that changes them does so before this call.
  void Start() {
    thread_ = std::jthread([this](std::stop_token stop) { Follow(options_, sink_, stop); });
  }
  std::vector<std::string> Records() { return sink_.Lines(); }
  std::vector<std::string> States() { return sink_.States(); }

  testsupport::TempDir dir_;
  // Only the path is made here. The directory does not exist until a test creates it.
  std::string journal_dir_ = (dir_.path() / "journal").string();
  // The short backoff lets a test see several retries within a fraction of a second.
  Options options_{.directory = journal_dir_,
                   .match = "SYSLOG_FACILITY=2",
                   .backoff = {.first = milliseconds(10), .max = milliseconds(40)}};
  Recorder sink_;
  // Declared last and so destroyed first: its destructor requests a stop and joins while the sink,
  // the options and the directory still exist.
  std::jthread thread_;
};

TEST_F(JournalTest, FollowsNewEntriesOfTheFacilityThroughRotationAndVacuuming) {
  fs::create_directory(journal_dir_);
  WriteJournal(journal_dir_ + "/a.journal", {{2, "postfix/qmgr", "written before start-up"}});
  Start();
  // Without this wait b.journal could be written before the follower has found its place, and its
  // entries could pass for old ones like the one in a.journal.
  sink_.Await([&] { return !sink_.states.empty(); });
  WriteJournal(journal_dir_ + "/b.journal",
               {{2, "postfix/smtpd", "connect from a[192.0.2.1]", "103"},
                {3, "sshd", "not mail"},
                {2, "", "no identifier"},
                {2, "postfix/qmgr", "ABC: removed"}});
  sink_.Await([&] { return sink_.lines.size() >= 3; });
  fs::remove(journal_dir_ + "/a.journal");  // vacuumed
  WriteJournal(journal_dir_ + "/c.journal", {{2, "postfix-out/smtp", "after the vacuum"}});
  sink_.Await([&] { return sink_.lines.size() >= 4; });
  EXPECT_EQ(Records(),
            (std::vector<std::string>{"postfix/smtpd: connect from a[192.0.2.1] [103]",
                                      ": no identifier []", "postfix/qmgr: ABC: removed []",
                                      "postfix-out/smtp: after the vacuum []"}));
  // A single state: neither the removed file nor the new ones count as going down or coming up.
  EXPECT_EQ(States(), std::vector<std::string>{"up"});
}

TEST_F(JournalTest, AFailedReadGoesOnAfterTheEntryHandedOverLast) {
  fs::create_directory(journal_dir_);
  WriteJournal(journal_dir_ + "/a.journal", {{2, "postfix/qmgr", "written before start-up"}});
  Start();
  sink_.AwaitState("up");
  WriteJournal(journal_dir_ + "/b.journal", {{2, "postfix/smtpd", "A"}, {2, "postfix/smtpd", "B"}});
  sink_.AwaitLines(2);
  // Reads fail from before C and D are written until a reopen after them
  // has failed too.
  failing = true;
  WriteJournal(journal_dir_ + "/c.journal", {{2, "postfix/smtpd", "C"}, {2, "postfix/smtpd", "D"}});
  // Counted once C and D are on disk. The next error may belong to a read already under way, but
  // the second one comes from a read made after they were written.
  int errors = 0;
  {
    std::lock_guard lock(sink_.mu);
    errors = sink_.read_errors;
  }
  sink_.Await([&] { return sink_.read_errors >= errors + 2; });
  failing = false;
  sink_.AwaitLines(4);
  WriteJournal(journal_dir_ + "/d.journal", {{2, "postfix/smtpd", "E"}});
  sink_.AwaitLines(5);
  // After the reopen A and B are not handed over again, and C and D, written while reads failed,
  // are not skipped.
  EXPECT_EQ(Records(), (std::vector<std::string>{"postfix/smtpd: A []", "postfix/smtpd: B []",
                                                 "postfix/smtpd: C []", "postfix/smtpd: D []",
                                                 "postfix/smtpd: E []"}));
}

TEST_F(JournalTest, AMissingDirectoryIsSaidOnceAndTriedAgain) {
  Start();
  // Three failed attempts, yet one state below: the same reason is not told again.
  sink_.Await([&] { return sink_.read_errors >= 3; });
  EXPECT_EQ(States(),
            std::vector<std::string>{"down: open " + journal_dir_ + ": no such file or directory"});
  fs::create_directory(journal_dir_);
  sink_.AwaitState("down: the journal in " + journal_dir_ + ": no journal files in it");
  WriteJournal(journal_dir_ + "/a.journal", {{2, "postfix/smtpd", "first"}});
  sink_.AwaitState("up");
  // This entry was in the file before the state became "up" and is still handed over, unlike an
  // entry already there when following starts.
  sink_.AwaitLines(1);
  EXPECT_EQ(Records(), std::vector<std::string>{"postfix/smtpd: first []"});
  // Down for the missing directory, down again with a new reason once it exists but is empty, then
  // up.
  EXPECT_EQ(States().size(), 3U);
}

TEST_F(JournalTest, ADirectoryThatIsNoJournalsIsDown) {
  options_.directory = "/proc";
  Start();
  sink_.AwaitState("down: the journal in /proc: no journal files in it");
  EXPECT_EQ(States().size(), 1U);
  // A directory that opens but holds no journal files is told as a state and not counted as a read
  // error, unlike a missing one.
  EXPECT_EQ(sink_.read_errors, 0);
}

}  // namespace
}  // namespace platform::journal
