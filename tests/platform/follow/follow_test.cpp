#include "platform/follow/follow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../support/temp_dir.h"

namespace platform::follow {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// What the follower handed over, for the test thread to wait on.
class Recorder : public Sink {
 public:
  void Line(std::string_view line, bool cut) override {
    Note([&] { lines.push_back((cut ? "CUT:" : "") + std::string(line)); });
  }
  void State(bool up, std::string_view why) override {
    Note([&] { states.push_back(up ? "up" : "down: " + std::string(why)); });
  }
  void ReadError() override {
    Note([&] { ++read_errors; });
  }

  // Waits until `done` holds (a stuck follower fails the test after 20 s).
  void Await(const std::function<bool()>& done) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), done))
        << "lines " << lines.size() << ", states " << states.size() << ", last state "
        << (states.empty() ? "none" : states.back());
  }
  void AwaitLines(std::size_t n) {
    Await([&] { return lines.size() >= n; });
  }
  void AwaitState(const std::string& prefix, std::size_t nth = 1) {
    Await([&] {
      std::size_t seen = 0;
      for (const std::string& s : states) seen += s.starts_with(prefix) ? 1 : 0;
      return seen >= nth;
    });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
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

void Append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

class FollowTest : public testing::Test {
 protected:
  void Start(Options options = Fast()) {
    thread_ = std::jthread(
        [this, options](std::stop_token stop) { Follow(path_, sink_, stop, options); });
  }
  static Options Fast() {
    Options o;
    o.poll = milliseconds(50);
    o.grace = milliseconds(50);
    o.retry_first = milliseconds(10);
    o.retry_max = milliseconds(40);
    return o;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(sink_.mu);
    return sink_.lines;
  }
  std::vector<std::string> States() {
    std::lock_guard lock(sink_.mu);
    return sink_.states;
  }

  testsupport::TempDir dir_;
  std::string path_ = (dir_.path() / "mail.log").string();
  Recorder sink_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

TEST_F(FollowTest, StartsAtTheEndAndHandsOverWholeLines) {
  Append(path_, "written before start-up\n");
  Start();
  sink_.AwaitState("up");
  Append(path_, "one\ntwo\npar");
  sink_.AwaitLines(2);
  Append(path_, "tial\n\n");
  sink_.AwaitLines(4);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"one", "two", "partial", ""}));
  EXPECT_EQ(States(), std::vector<std::string>{"up"});
}

TEST_F(FollowTest, FollowsRenameRotationReadingTheOldFileToItsEnd) {
  Append(path_, "old\n");
  Options options = Fast();
  options.grace = std::chrono::seconds(30);  // the old file stays open until the new one comes
  Start(options);
  sink_.AwaitState("up");
  Append(path_, "1\n");
  sink_.AwaitLines(1);
  fs::rename(path_, path_ + ".1");
  Append(path_ + ".1", "2\n");  // the writer has not switched yet
  sink_.AwaitLines(2);
  Append(path_, "3\n");
  sink_.AwaitLines(3);
  Append(path_ + ".1", "lost: written to the old file after the switch\n");
  Append(path_, "4\n");
  sink_.AwaitLines(4);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(States(), std::vector<std::string>{"up"}) << "a rotation is not an outage";
}

TEST_F(FollowTest, RestartsAtZeroWhenTruncated) {
  Start();
  sink_.AwaitState("down: open " + path_ + ": no such file or directory");
  Append(path_, "a long first line\n");
  sink_.AwaitLines(1);
  fs::resize_file(path_, 0);  // copytruncate
  Append(path_, "b\n");
  sink_.AwaitLines(2);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"a long first line", "b"}));
}

TEST_F(FollowTest, WaitsForRemovedFileAndReadsTheNewOneFromItsStart) {
  Append(path_, "x\n");
  Start();
  sink_.AwaitState("up");
  fs::remove(path_);
  sink_.AwaitState("down: open " + path_ + ": no such file or directory");
  Append(path_, "after\n");
  sink_.AwaitState("up", 2);
  sink_.AwaitLines(1);
  EXPECT_EQ(Lines(), std::vector<std::string>{"after"});
  EXPECT_EQ(States(), (std::vector<std::string>{
                          "up", "down: open " + path_ + ": no such file or directory", "up"}));
}

TEST_F(FollowTest, CutsLongLinesAndResumesAfterTheirNewline) {
  Start();
  sink_.AwaitState("down");
  std::string exact(kMaxLine, 'e');
  std::string over(kMaxLine + 1, 'o');
  // One line arrives in pieces, longer than the bound before its newline.
  std::string piece(40 * 1024, 'p');
  Append(path_, exact + "\n" + over + "\nshort\n" + piece);
  sink_.AwaitLines(3);
  Append(path_, piece);
  Append(path_, piece + "\nafter\n");
  sink_.AwaitLines(5);
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 5U);
  // Compared as truth values: a failure would print 64 KiB.
  EXPECT_TRUE(lines[0] == exact) << "a line of exactly the bound is whole: " << lines[0].size();
  EXPECT_TRUE(lines[1] == "CUT:" + std::string(kMaxLine, 'o')) << lines[1].size();
  EXPECT_EQ(lines[2], "short");
  EXPECT_TRUE(lines[3] == "CUT:" + std::string(kMaxLine, 'p')) << lines[3].size();
  EXPECT_EQ(lines[4], "after");
}

struct NotAFileCase {
  std::string name;
  std::function<void(const std::string&)> make;
  std::string kind;
};

class NotAFileTest : public FollowTest, public testing::WithParamInterface<NotAFileCase> {};

TEST_P(NotAFileTest, SaysSoOnceRetriesAndNeverBlocks) {
  GetParam().make(path_);
  Start();
  sink_.AwaitState("down: " + path_ + " is not a regular file but a " + GetParam().kind);
  sink_.Await([&] { return sink_.read_errors >= 3; });
  EXPECT_EQ(States().size(), 1U) << "one line per change, not per retry";
  fs::remove(path_);
  Append(path_, "file again\n");
  sink_.AwaitLines(1);
  EXPECT_EQ(Lines(), std::vector<std::string>{"file again"});
  EXPECT_EQ(States().back(), "up");
}

INSTANTIATE_TEST_SUITE_P(
    Table, NotAFileTest,
    testing::Values(
        NotAFileCase{"Directory", [](const std::string& p) { fs::create_directory(p); },
                     "directory"},
        NotAFileCase{"Fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
                     "FIFO"}),
    [](const testing::TestParamInfo<NotAFileCase>& info) { return info.param.name; });

TEST_F(FollowTest, StopsPromptlyWhileWaiting) {
  Append(path_, "x\n");
  Start();
  sink_.AwaitState("up");
  thread_.request_stop();
  thread_.join();  // a follower that did not wake up would hang here
  EXPECT_TRUE(Lines().empty());
}

}  // namespace
}  // namespace platform::follow
