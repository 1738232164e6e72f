/*
 * Runs Follow on its own thread against real files in a temporary directory and checks what
 * reaches a recording sink: whole lines, skipped bytes and state changes. The tests append to the
 * file, rename, truncate or replace it, then block on the sink until the expected lines or state
 * have arrived. Those waits are what order the two threads, so a write moved ahead of its wait
 * tests something else. The timings are shortened to keep the waits brief, and read errors come
 * either from a replaced read function or from a path whose reads fail by nature.
 */
#include "platform/follow/follow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../support/source_recorder.h"
#include "../../support/temp_dir.h"

namespace platform::follow {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// What the follower handed over; a line "throw" makes the sink throw once.
class Recorder : public testsupport::SourceRecorder<Sink> {
 public:
  // The flag is set before the exception leaves, so a second delivery of the same "throw" line
  // would be recorded as ordinary text. A follower that retried the line would therefore show up
  // in the comparison of lines.
  void Line(std::string_view line, bool cut) override {
    if (line == "throw" && !thrown_.exchange(true)) throw std::runtime_error("the sink broke");
    // The prefix lets a plain string comparison tell a cut line from a whole one. The text is
    // copied because the view's buffer belongs to the caller.
    Note([&] { lines.push_back((cut ? "CUT:" : "") + std::string(line)); });
  }
  // Count and reason go into one string, such as "12 some reason", so a test checks both in one
  // comparison.
  void Skipped(std::uint64_t bytes, std::string_view why) override {
    Note([&] { skipped.push_back(std::to_string(bytes) + " " + std::string(why)); });
  }
  // Filled from the follower's thread, so the tests hold mu while they read it.
  std::vector<std::string> skipped;

 private:
  std::atomic<bool> thrown_{false};
};

// Reads of every file fail with EIO while set.
std::atomic<bool> reads_fail{false};
// Has the shape of ::read, so it can be passed as Options::read. A failing call touches neither
// the descriptor nor its position, so nothing is consumed while the flag is set. The flag is
// shared by the whole process: a test that sets it has to clear it again.
ssize_t FlakyRead(int fd, void* buffer, std::size_t size) {
  if (reads_fail) {
    errno = EIO;
    return -1;
  }
  return ::read(fd, buffer, size);
}

// The descriptors of this process open on `path` (deleted or not).
int OpenOn(const std::string& path) {
  int n = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The follower may close a descriptor between the listing and this call; the error code turns
    // that into an entry not counted instead of an exception.
    fs::path target = fs::read_symlink(fd.path(), ec);
    if (!ec && (target == path || target == path + " (deleted)")) ++n;
  }
  return n;
}

// Creates the file when it is missing, even for empty text. The temporary stream is flushed and
// closed at the end of the statement, so the text is in the file on return and no descriptor is
// left for OpenOn to count.
void Append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

// Holds the file, the sink and the follower's thread for one test. Nothing runs until Start, so a
// test can first prepare what the follower finds at its path.
class FollowTest : public testing::Test {
 protected:
  void Start(Options options = Fast()) {
    // The options are captured by value because the parameter ends with Start while the thread
    // runs on. path_ and sink_ are used in place through this, so path_ must have its final value
    // before Start.
    thread_ = std::jthread(
        [this, options](std::stop_token stop) { Follow(path_, sink_, stop, options); });
  }
  static Options Fast() {
    Options o;
    o.poll = milliseconds(50);
    o.grace = milliseconds(50);
    o.drain = milliseconds(300);
    // Waits between failed reads grow from 10 ms to at most 40 ms; the test that counts read
    // errors relies on these numbers.
    o.backoff = {.first = milliseconds(10), .max = milliseconds(40)};
    return o;
  }
  std::vector<std::string> Lines() { return sink_.Lines(); }
  std::vector<std::string> SortedLines() {
    std::vector<std::string> lines = Lines();
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  std::vector<std::string> States() { return sink_.States(); }

  testsupport::TempDir dir_;
  // Built from dir_, so it has to stay declared after it.
  std::string path_ = (dir_.path() / "mail.log").string();
  Recorder sink_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

TEST_F(FollowTest, StartsAtTheEndAndHandsOverWholeLines) {
  Append(path_, "written before start-up\n");
  Start();
  // Once "up" is reported the starting position is fixed. Text appended earlier could still count
  // as written before start-up and be passed over.
  sink_.AwaitState("up");
  Append(path_, "one\ntwo\npar");
  // Only two lines are due: "par" has no newline yet and is held back. The next append completes
  // it to "partial" and adds an empty line, which makes four.
  sink_.AwaitLines(2);
  Append(path_, "tial\n\n");
  sink_.AwaitLines(4);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"one", "two", "partial", ""}));
  EXPECT_EQ(States(), std::vector<std::string>{"up"});
}

// The writer switches late, after the new file has been read: its last
// lines in the old file count, and the old file is let go once quiet.
TEST_F(FollowTest, RotationReadsTheOldFileUntilQuietBesideTheNewOne) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> rotate;
  };
  for (const Case& c :
       {Case{"rename", [](const std::string& p) { fs::rename(p, p + ".1"); }},
        Case{"delete and re-create", [](const std::string& p) { fs::remove(p); }}}) {
    SCOPED_TRACE(c.name);
    // A leftover of an earlier round; removing a file that does not exist is no error.
    fs::remove(path_ + ".1");
    Recorder sink;
    std::ofstream writer(path_, std::ios::app | std::ios::binary);  // keeps the old file open
    writer << "old\n" << std::flush;
    Options options = Fast();
    options.drain = std::chrono::seconds(2);  // longer than the test thread may take to write
    std::jthread follower([&](std::stop_token stop) { Follow(path_, sink, stop, options); });
    sink.AwaitState("up");
    writer << "1\n" << std::flush;
    sink.AwaitLines(1);
    c.rotate(path_);
    Append(path_, "2 new\n");
    sink.AwaitLines(2);
    writer << "3 late, to the old file\n" << std::flush;
    sink.AwaitLines(3);
    Append(path_, "4 new\n");
    sink.AwaitLines(4);
    // The writer's own descriptor is on the old file and would be counted by OpenOn too, so it has
    // to close before the wait below.
    writer.close();
    // After a rename the old file counts under ".1" and the new one under path_; after a delete
    // both count under path_, the old one as deleted. Either way the sum is 2 while the follower
    // holds both files and 1 once it has let the old one go.
    sink.Await([&] { return OpenOn(path_ + ".1") + OpenOn(path_) == 1; });  // the old one let go
    std::vector<std::string> lines = sink.Lines();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"1", "2 new", "3 late, to the old file", "4 new"}));
    EXPECT_EQ(sink.States(), std::vector<std::string>{"up"}) << "a rotation is not an outage";
    // Stopped before the file is removed, so that the cleanup is not followed as one more change.
    follower.request_stop();
    follower.join();
    fs::remove(path_);
  }
}

TEST_F(FollowTest, RenamedBackIsReadOnWithoutReadingItAgain) {
  Append(path_, "old\n");
  Start();
  sink_.AwaitState("up");
  Append(path_, "1\n");
  sink_.AwaitLines(1);
  fs::rename(path_, path_ + ".1");
  Append(path_ + ".1", "2\n");
  sink_.AwaitLines(2);
  fs::rename(path_ + ".1", path_);
  Append(path_, "3\n");
  sink_.AwaitLines(3);
  // One and the same file is read under two names. Had either rename reset the offset, "old" or
  // "1" would appear again.
  EXPECT_EQ(Lines(), (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(FollowTest, AFailedReadKeepsItsOffsetAndIsSaidOnce) {
  Options options = Fast();
  options.read = FlakyRead;
  Append(path_, "before start-up\n");
  Start(options);
  sink_.AwaitState("up");
  Append(path_, "1\n2\n");
  sink_.AwaitLines(2);
  reads_fail = true;
  Append(path_, "3\n");
  sink_.AwaitState("down: read " + path_ + ": input/output error");
  // Several failed reads must pass first, or the check for a single "down" would prove nothing
  // about retries.
  sink_.Await([&] { return sink_.read_errors >= 3; });
  // Appended while reads still fail, so two lines are pending on recovery. The offset must still
  // be 20, which is 16 bytes from before start-up and 4 for "1" and "2"; a lower one would repeat
  // lines.
  Append(path_, "4\n");
  reads_fail = false;
  sink_.AwaitLines(4);
  sink_.AwaitState("up", 2);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"1", "2", "3", "4"})) << "nothing read twice";
  EXPECT_EQ(States(),
            (std::vector<std::string>{"up", "down: read " + path_ + ": input/output error", "up"}))
      << "one line per change, not per retry";
}

TEST_F(FollowTest, ASinkThatThrowsCostsItsLineOnly) {
  Append(path_, "x\n");
  Start();
  sink_.AwaitState("up");
  // All three lines arrive in one append, so "2" also shows that text following the failed line is
  // not lost with it.
  Append(path_, "1\nthrow\n2\n");
  sink_.AwaitState("up", 2);
  sink_.AwaitLines(2);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(States(),
            (std::vector<std::string>{"up", "down: " + path_ + ": the sink broke", "up"}));
}

TEST_F(FollowTest, ANewFileLargerThanARotationMakesIsReadFromItsEnd) {
  Start();
  // The follower must have seen that no file exists; a file already there at start-up would be
  // read from its end whatever its size.
  sink_.AwaitState("down");
  std::string tmp = path_ + ".tmp";
  Append(tmp, "not read\n");
  fs::resize_file(tmp, kMaxNewFile + 1);  // sparse
  // The rename makes the file appear at its full size in one step. Grown in place, it could be
  // seen while still small and be read from its start.
  fs::rename(tmp, path_);
  sink_.AwaitState("up");
  // Reading starts at the end of the file, in the middle of a line. The leading newline ends that
  // line, which is why an empty one comes before "after".
  Append(path_, "\nafter\n");
  sink_.AwaitLines(2);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"", "after"}));
  std::lock_guard lock(sink_.mu);
  EXPECT_EQ(sink_.skipped,
            std::vector<std::string>{std::to_string(kMaxNewFile + 1) + " " + path_ +
                                     " is a new file of " + std::to_string(kMaxNewFile + 1) +
                                     " bytes, more than a rotation makes: read from its end, " +
                                     std::to_string(kMaxNewFile + 1) + " bytes skipped"});
}

TEST_F(FollowTest, RestartsAtZeroWhenTruncated) {
  Start();
  sink_.AwaitState("down: open " + path_ + ": no such file or directory");
  Append(path_, "a long first line\n");
  sink_.AwaitLines(1);
  fs::resize_file(path_, 0);  // copytruncate
  // The new size of 2 bytes is below the 18 already read, so the shrinking still shows if the
  // follower looks only after this append.
  Append(path_, "b\n");
  sink_.AwaitLines(2);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"a long first line", "b"}));
}

TEST_F(FollowTest, WaitsForRemovedFileAndReadsTheNewOneFromItsStart) {
  Append(path_, "x\n");
  Start();
  sink_.AwaitState("up");
  fs::remove(path_);
  // Without this wait the removal and the new file could pass for a rotation, which reports no
  // outage.
  sink_.AwaitState("down: open " + path_ + ": no such file or directory");
  Append(path_, "after\n");
  sink_.AwaitState("up", 2);
  sink_.AwaitLines(1);
  EXPECT_EQ(Lines(), std::vector<std::string>{"after"});
  EXPECT_EQ(States(), (std::vector<std::string>{
                          "up", "down: open " + path_ + ": no such file or directory", "up"}));
}

TEST_F(FollowTest, AReadThatAlwaysFailsIsSaidOnceAndRetriedWithBackOff) {
  // Opening this target works, but a read at offset 0 fails with EIO because no memory is mapped
  // at that address. The failure thus comes from the read and not from the open.
  fs::create_symlink("/proc/self/mem", path_);
  Start();
  sink_.AwaitState("down: read " + path_ + ": input/output error");
  sink_.Await([&] { return sink_.read_errors >= 4; });  // 10 + 20 + 40 ms apart at least
  EXPECT_EQ(States().size(), 1U);
  // Removes the link and not its target. Appending without this would write through the link into
  // the memory of the process.
  fs::remove(path_);
  Append(path_, "a file again\n");
  sink_.AwaitLines(1);
  EXPECT_EQ(Lines(), std::vector<std::string>{"a file again"});
  sink_.AwaitState("up");  // said once the read is done, after its lines
}

// Back-off is for the file that failed: one that takes its name meanwhile (a
// rotation) is read at once, before a rotation could take it away unread.
TEST_F(FollowTest, ANewFileDuringBackOffIsReadAtOnce) {
  Options options = Fast();
  // With five minutes to wait, a line that arrives promptly can only mean that the new file did
  // not inherit the delay.
  options.backoff = {.first = std::chrono::minutes(5), .max = std::chrono::minutes(5)};
  fs::create_symlink("/proc/self/mem", path_);
  Start(options);
  sink_.AwaitState("down: read " + path_ + ": input/output error");
  Append(path_ + ".new", "rotated in\n");
  fs::rename(path_ + ".new", path_);
  sink_.AwaitLines(1);
  EXPECT_EQ(Lines(), std::vector<std::string>{"rotated in"});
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
  // What lies past the bound is dropped up to the newline; a remainder handed over as a line of
  // its own would shift the entries after it.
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

// Nobody opens the FIFO for writing, so a follower that opened it in blocking mode would hang and
// never report "down".
TEST_P(NotAFileTest, SaysSoOnceRetriesAndNeverBlocks) {
  GetParam().make(path_);
  Start();
  sink_.AwaitState("down: " + path_ + " is not a regular file but a " + GetParam().kind);
  sink_.Await([&] { return sink_.read_errors >= 3; });
  EXPECT_EQ(States().size(), 1U) << "one line per change, not per retry";
  // Works for both cases, since fs::remove also takes an empty directory.
  fs::remove(path_);
  Append(path_, "file again\n");
  sink_.AwaitLines(1);
  EXPECT_EQ(Lines(), std::vector<std::string>{"file again"});
  sink_.AwaitState("up");  // said once the read is done, after its lines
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

// The name is a link into another directory, where the file is rotated.
TEST_F(FollowTest, ASymlinkedPathFollowsRotationWhereItsFileIs) {
  fs::create_directory(dir_.path() / "real");
  std::string real = (dir_.path() / "real" / "mail.log").string();
  Append(real, "");
  fs::create_symlink(real, path_);
  Start();
  sink_.AwaitState("up");
  Append(real, "one\n");
  sink_.AwaitLines(1);
  fs::rename(real, real + ".1");
  // The rename and the new file both happen in "real"; nothing changes in the directory that holds
  // the link.
  Append(real, "two\nthree\n");
  sink_.AwaitLines(3);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"one", "two", "three"}));
}

// The log's directory renamed away and made anew: the file now at the name
// is read, and the source is down while there is none.
TEST_F(FollowTest, ADirectoryReplacedIsFoundAgain) {
  fs::path logs = dir_.path() / "log";
  fs::create_directory(logs);
  // Set before Start, because the follower's thread reads path_.
  path_ = (logs / "mail.log").string();
  Append(path_, "");
  Start();
  sink_.AwaitState("up");
  Append(path_, "one\n");
  sink_.AwaitLines(1);
  fs::rename(logs, dir_.path() / "log.old");
  // The directory is made anew only after the outage has been reported, so the second "up" below
  // is certain to be due.
  sink_.AwaitState("down: open " + path_);
  fs::create_directory(logs);
  Append(path_, "two\n");
  sink_.AwaitLines(2);
  sink_.AwaitState("up", 2);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"one", "two"}));
}

// A size set far past the end, and a line after the hole: the hole is
// skipped, said once, and the line is whole.
TEST_F(FollowTest, ASparseJumpIsSkipped) {
  Append(path_, "");
  Start();
  sink_.AwaitState("up");
  Append(path_, "one\npartial");
  sink_.AwaitLines(1);
  // Extends the file to 8 GiB without writing data. The LL suffix matters, as 8 << 30 does not fit
  // an int.
  ASSERT_EQ(::truncate(path_.c_str(), 8LL << 30), 0);
  Append(path_, "after the hole\n");
  // Three lines are due: the hole ends "partial" although no newline followed it, and the text
  // behind the hole starts a line of its own.
  sink_.AwaitLines(3);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"one", "partial", "after the hole"}));
  std::lock_guard lock(sink_.mu);
  ASSERT_EQ(sink_.skipped.size(), 1u);
  EXPECT_NE(sink_.skipped[0].find("has a hole of"), std::string::npos) << sink_.skipped[0];
}

}  // namespace
}  // namespace platform::follow
