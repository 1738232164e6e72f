#include "platform/journal/journal.h"

#include <stdio.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../support/temp_dir.h"

namespace platform::journal {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class Recorder : public Sink {
 public:
  void Record(std::string_view identifier, std::string_view message) override {
    Note([&] { records.push_back(std::string(identifier) + ": " + std::string(message)); });
  }
  void State(bool up, std::string_view why) override {
    Note([&] { states.push_back(up ? "up" : "down: " + std::string(why)); });
  }
  void ReadError() override {
    Note([&] { ++read_errors; });
  }
  void Await(const std::function<bool()>& done) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), done))
        << "records " << records.size() << ", last state "
        << (states.empty() ? "none" : states.back());
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> records;
  std::vector<std::string> states;
  int read_errors = 0;

 private:
  void Note(const std::function<void()>& change) {
    {
      std::lock_guard lock(mu);
      change();
    }
    cv.notify_all();
  }
};

struct Entry {
  int facility;
  std::string identifier;
  std::string message;
};

// Writes `entries` into the journal file `file` as systemd-journal-remote
// does from the journal export format; each call's entries come after the
// ones before.
void WriteJournal(const std::string& file, const std::vector<Entry>& entries) {
  static int clock = 0;
  std::string command = "/lib/systemd/systemd-journal-remote -o '" + file + "' - 2>/dev/null";
  FILE* out = ::popen(command.c_str(), "w");
  ASSERT_NE(out, nullptr);
  for (const Entry& e : entries) {
    ++clock;
    fprintf(out,
            "__REALTIME_TIMESTAMP=%lld\n__MONOTONIC_TIMESTAMP=%d\n"
            "_BOOT_ID=0123456789abcdef0123456789abcdef\nSYSLOG_FACILITY=%d\n",
            1700000000000000LL + clock * 1000LL, clock * 1000, e.facility);
    if (!e.identifier.empty()) fprintf(out, "SYSLOG_IDENTIFIER=%s\n", e.identifier.c_str());
    fprintf(out, "MESSAGE=%s\n\n", e.message.c_str());
  }
  int status = ::pclose(out);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
}

class JournalTest : public testing::Test {
 protected:
  void Start() {
    thread_ = std::jthread([this](std::stop_token stop) { Follow(options_, sink_, stop); });
  }
  std::vector<std::string> Records() {
    std::lock_guard lock(sink_.mu);
    return sink_.records;
  }
  std::vector<std::string> States() {
    std::lock_guard lock(sink_.mu);
    return sink_.states;
  }

  testsupport::TempDir dir_;
  std::string journal_dir_ = (dir_.path() / "journal").string();
  Options options_{.directory = journal_dir_,
                   .match = "SYSLOG_FACILITY=2",
                   .retry_first = milliseconds(10),
                   .retry_max = milliseconds(40)};
  Recorder sink_;
  std::jthread thread_;
};

TEST_F(JournalTest, FollowsNewEntriesOfTheFacilityThroughRotationAndVacuuming) {
  fs::create_directory(journal_dir_);
  WriteJournal(journal_dir_ + "/a.journal", {{2, "postfix/qmgr", "written before start-up"}});
  Start();
  sink_.Await([&] { return !sink_.states.empty(); });
  WriteJournal(journal_dir_ + "/b.journal", {{2, "postfix/smtpd", "connect from a[192.0.2.1]"},
                                             {3, "sshd", "not mail"},
                                             {2, "", "no identifier"},
                                             {2, "postfix/qmgr", "ABC: removed"}});
  sink_.Await([&] { return sink_.records.size() >= 3; });
  fs::remove(journal_dir_ + "/a.journal");  // vacuumed
  WriteJournal(journal_dir_ + "/c.journal", {{2, "postfix-out/smtp", "after the vacuum"}});
  sink_.Await([&] { return sink_.records.size() >= 4; });
  EXPECT_EQ(Records(), (std::vector<std::string>{"postfix/smtpd: connect from a[192.0.2.1]",
                                                 ": no identifier", "postfix/qmgr: ABC: removed",
                                                 "postfix-out/smtp: after the vacuum"}));
  EXPECT_EQ(States(), std::vector<std::string>{"up"});
}

TEST_F(JournalTest, AMissingDirectoryIsSaidOnceAndTriedAgain) {
  Start();
  sink_.Await([&] { return sink_.read_errors >= 3; });
  EXPECT_EQ(States(),
            std::vector<std::string>{"down: open " + journal_dir_ + ": no such file or directory"});
  fs::create_directory(journal_dir_);
  sink_.Await([&] { return sink_.states.size() >= 2; });
  EXPECT_EQ(States().back(), "up");
  WriteJournal(journal_dir_ + "/a.journal", {{2, "postfix/smtpd", "first"}});
  sink_.Await([&] { return !sink_.records.empty(); });
  EXPECT_EQ(Records(), std::vector<std::string>{"postfix/smtpd: first"});
}

}  // namespace
}  // namespace platform::journal
