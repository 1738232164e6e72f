#include "logger/filerotator.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/tiny_tmpfs.h"
#include "test_files.h"

namespace mailgauge::logger {
namespace {
using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
namespace fs = std::filesystem;

constexpr std::int64_t kNoSizeLimit = 1 << 30;
constexpr std::chrono::nanoseconds kNoAgeLimit = 1'000'000h;

// A clock that moves only when the test moves it.
struct FakeClock {
  platform::log::Time now = platform::log::Time(1736904612s);
  FileRotator::Clock Func() {
    return [this] { return now; };
  }
};

class FileRotatorTest : public ::testing::Test {
 protected:
  std::unique_ptr<FileRotator> Make(std::int64_t max_size, std::chrono::nanoseconds max_age) {
    return NewFileRotator(log_, max_size, max_age, clock_.Func());
  }
  // Writes and expects success.
  void Put(FileRotator& rotator, const std::string& line) {
    platform::log::WriteResult r = rotator.Write(line);
    EXPECT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.count, line.size());
  }

  TempDir dir_;
  std::string log_ = dir_ / "exporter.log";
  FakeClock clock_;
};

TEST_F(FileRotatorTest, CreatesMissingDirectoryAtOnceAndFileAtFirstWrite) {
  ::umask(022);
  std::string path = dir_ / "a/b/exporter.log";
  auto rotator = NewFileRotator(path, kNoSizeLimit, kNoAgeLimit);
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(path));

  Put(*rotator, "one\n");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(ReadFile(path), "one\n");
}

TEST_F(FileRotatorTest, RotatesOnlyWhenSizeStrictlyAboveLimit) {
  auto rotator = Make(10, kNoAgeLimit);
  Put(*rotator, "12345");
  Put(*rotator, "12345");  // exactly at the limit
  Put(*rotator, "x");      // appended: 10 is not above 10
  EXPECT_FALSE(fs::exists(log_ + ".1"));
  Put(*rotator, "y");  // 11 is: rotate first
  EXPECT_EQ(ReadFile(log_ + ".1"), "1234512345x");
  EXPECT_EQ(ReadFile(log_), "y");
}

TEST_F(FileRotatorTest, SizeLimitZeroPutsOneLinePerFile) {
  auto rotator = Make(0, kNoAgeLimit);
  for (std::string line : {"a", "b", "c", "d", "e", "f"}) Put(*rotator, line);
  EXPECT_EQ(ReadFile(log_), "f");
  EXPECT_EQ(ReadFile(log_ + ".1"), "e");
  EXPECT_EQ(ReadFile(log_ + ".4"), "b");
  EXPECT_FALSE(fs::exists(log_ + ".5"));
}

TEST_F(FileRotatorTest, RotatesOnlyWhenAgeStrictlyAboveLimit) {
  auto rotator = Make(kNoSizeLimit, 10s);
  Put(*rotator, "a");  // creates the file: its age counts from now
  clock_.now += 10s;
  Put(*rotator, "b");
  EXPECT_FALSE(fs::exists(log_ + ".1"));
  clock_.now += 1ns;
  Put(*rotator, "c");
  EXPECT_EQ(ReadFile(log_ + ".1"), "ab");
  clock_.now += 10s;  // the new file's age counts from the rotation
  Put(*rotator, "d");
  EXPECT_EQ(ReadFile(log_), "cd");
}

TEST_F(FileRotatorTest, ExistingFileIsAppendedAndItsSizeCounts) {
  WriteFile(log_, "old\n");
  auto rotator = Make(6, kNoAgeLimit);
  Put(*rotator, "ab\n");
  EXPECT_EQ(ReadFile(log_), "old\nab\n");
  Put(*rotator, "cd\n");
  EXPECT_EQ(ReadFile(log_ + ".1"), "old\nab\n");
  EXPECT_EQ(ReadFile(log_), "cd\n");
}

TEST_F(FileRotatorTest, ExistingFileAgesFromItsModificationTime) {
  WriteFile(log_, "old\n");
  auto stale = [&](std::chrono::nanoseconds age) {
    auto mtime = clock_.now - age;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(mtime.time_since_epoch());
    struct timespec times[2] = {{secs.count(), 0}, {secs.count(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, log_.c_str(), times, 0), 0);
  };
  stale(1h);
  auto rotator = Make(kNoSizeLimit, 1h);
  Put(*rotator, "new\n");  // exactly the limit old: no rotation
  EXPECT_EQ(ReadFile(log_), "old\nnew\n");

  rotator = Make(kNoSizeLimit, 1h);
  stale(1h + 1s);
  Put(*rotator, "newer\n");
  EXPECT_EQ(ReadFile(log_ + ".1"), "old\nnew\n");
  EXPECT_EQ(ReadFile(log_), "newer\n");
}

struct ShiftCase {
  std::string name;
  std::vector<int> before;           // predecessors present, each holding "p<n>"
  std::map<int, std::string> after;  // predecessors expected after one rotation
};

class FileRotatorShiftTest : public FileRotatorTest,
                             public ::testing::WithParamInterface<ShiftCase> {};

TEST_P(FileRotatorShiftTest, MovesOnlyExistingPredecessors) {
  WriteFile(log_, "base");
  for (int n : GetParam().before)
    WriteFile(log_ + "." + std::to_string(n), "p" + std::to_string(n));
  auto rotator = Make(1, kNoAgeLimit);
  Put(*rotator, "line");  // the existing file is past the limit

  std::map<int, std::string> after;
  for (int n = 1; n <= 6; ++n) {
    std::string path = log_ + "." + std::to_string(n);
    if (fs::exists(path)) after[n] = ReadFile(path);
  }
  EXPECT_EQ(after, GetParam().after);
  EXPECT_EQ(ReadFile(log_), "line");
}

INSTANTIATE_TEST_SUITE_P(
    Predecessors, FileRotatorShiftTest,
    ::testing::Values(ShiftCase{"None", {}, {{1, "base"}}},
                      ShiftCase{"GapsStayGaps", {1, 3}, {{1, "base"}, {2, "p1"}, {4, "p3"}}},
                      ShiftCase{"OldestRemovedHigherUntouched",
                                {1, 2, 3, 4, 5},
                                {{1, "base"}, {2, "p1"}, {3, "p2"}, {4, "p3"}, {5, "p5"}}},
                      ShiftCase{"LoneOldestRemoved", {4}, {{1, "base"}}}),
    [](const ::testing::TestParamInfo<ShiftCase>& info) { return info.param.name; });

TEST_F(FileRotatorTest, FileMovedAwayIsStartedAfreshAfterFailedRotation) {
  auto rotator = Make(10, kNoAgeLimit);
  Put(*rotator, "aaaaaaaaaaaa\n");
  fs::rename(log_, dir_ / "moved");

  platform::log::WriteResult r = rotator->Write("lost\n");
  EXPECT_EQ(r.count, 0u);
  EXPECT_NE(r.error.message().find("rename " + log_), std::string::npos) << r.error.message();

  // The new file starts at a count of 0, so it is not rotated away at once.
  Put(*rotator, "b\n");
  Put(*rotator, "c\n");
  EXPECT_EQ(ReadFile(log_), "b\nc\n");
  EXPECT_FALSE(fs::exists(log_ + ".1"));
  EXPECT_EQ(ReadFile(dir_ / "moved"), "aaaaaaaaaaaa\n");
}

TEST_F(FileRotatorTest, BlockedRotationFailsEachLineUntilCleared) {
  auto rotator = Make(3, kNoAgeLimit);
  Put(*rotator, "first\n");
  fs::create_directories(log_ + ".4/inside");  // a predecessor that cannot be removed
  for (int i = 0; i < 2; ++i) {
    platform::log::WriteResult r = rotator->Write("lost\n");
    EXPECT_EQ(r.count, 0u);
    EXPECT_NE(r.error.message().find("remove " + log_ + ".4"), std::string::npos)
        << r.error.message();
  }
  EXPECT_EQ(ReadFile(log_), "first\n");

  fs::remove_all(log_ + ".4");
  Put(*rotator, "second\n");
  EXPECT_EQ(ReadFile(log_ + ".1"), "first\n");
  EXPECT_EQ(ReadFile(log_), "second\n");
}

TEST_F(FileRotatorTest, RemovedDirectoryIsMadeAgainAtTheNextWrite) {
  ::umask(022);
  std::string path = dir_ / "logs/daily/exporter.log";
  auto rotator = NewFileRotator(path, kNoSizeLimit, kNoAgeLimit, clock_.Func());
  Put(*rotator, "one\n");
  fs::remove_all(dir_ / "logs");

  Put(*rotator, "two\n");
  EXPECT_EQ(ReadFile(path), "two\n");
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "logs/daily").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // Where no directory can be made, each line is refused until that changes.
  fs::remove_all(dir_ / "logs");
  WriteFile(dir_ / "logs", "a file in the way");
  platform::log::WriteResult r = rotator->Write("lost\n");
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(r.error.message(), "stat " + path + ": not a directory");
  fs::remove(dir_ / "logs");
  Put(*rotator, "three\n");
  EXPECT_EQ(ReadFile(path), "three\n");
}

// A tmpfs of two pages fills up in the middle of a line: the part written is
// cut off again, and the next line that fits starts where the last whole one
// ended. A new file and an appended one (opened differently) behave alike.
TEST_F(FileRotatorTest, FullDiskLeavesNoPartOfALine) {
  fs::create_directory(dir_ / "small");
  std::string path = dir_ / "small/exporter.log";
  const std::string line(999, 'x');
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "appended file" : "new file");
    testsupport::TmpfsRun run = testsupport::OnTinyTmpfs(dir_ / "small", "8k", [&] {
      if (existing) WriteFile(path, line + "\n");
      auto rotator = NewFileRotator(path, kNoSizeLimit, kNoAgeLimit, clock_.Func());
      std::string report;
      for (int i = existing ? 1 : 0; i < 9; ++i) {
        platform::log::WriteResult r = rotator->Write(line + "\n");
        if (r.error) report += std::to_string(r.count) + " " + r.error.message() + "\n";
      }
      platform::log::WriteResult r = rotator->Write("fits\n");
      report += std::to_string(r.count) + " " + r.error.message() + "\n";
      return report + ReadFile(path);
    });
    if (run.unsupported && ::geteuid() != 0) GTEST_SKIP() << run.text;
    ASSERT_TRUE(run.exited) << run.text;

    std::string report = "0 write " + path + ": no space left on device\n5 \n";
    ASSERT_EQ(run.text.substr(0, report.size()), report);
    std::string file = run.text.substr(report.size());
    std::string lines;
    for (int i = 0; i < 8; ++i) lines += line + "\n";  // 8000 of 8192 bytes
    EXPECT_EQ(file.size(), lines.size() + 5);
    EXPECT_TRUE(file == lines + "fits\n") << "the file does not hold 8 whole lines and \"fits\"";
  }
}

// Anything but a regular file is refused, at once and at every write: a
// named pipe whose reader never comes must not hold the logger, one with a
// reader gets nothing, and neither a directory nor a device is moved aside.
TEST_F(FileRotatorTest, NonRegularLogPathIsRefusedWithoutWaiting) {
  ASSERT_EQ(::mkfifo(log_.c_str(), 0600), 0);
  std::string dir = dir_ / "logdir";
  fs::create_directory(dir);
  struct Case {
    std::string path;
    std::string kind;
  };
  for (const Case& c :
       {Case{log_, "named pipe"}, Case{dir, "directory"}, Case{"/dev/null", "character device"}}) {
    SCOPED_TRACE(c.path);
    auto rotator = NewFileRotator(c.path, 0, 0ns, clock_.Func());
    clock_.now += 1h;
    for (int i = 0; i < 2; ++i) {
      platform::log::WriteResult r = rotator->Write("line\n");
      EXPECT_EQ(r.count, 0u);
      EXPECT_EQ(r.error.message(), "open " + c.path + ": not a regular file (" + c.kind + ")");
    }
    EXPECT_FALSE(fs::exists(c.path + ".1"));
  }

  int reader = ::open(log_.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto rotator = Make(kNoSizeLimit, kNoAgeLimit);
  EXPECT_EQ(rotator->Write("line\n").count, 0u);
  char buffer[16];
  EXPECT_EQ(::read(reader, buffer, sizeof buffer), 0) << "the pipe was written";
  ::close(reader);
}

// Two writers of one path (a second daemon, a restart that overlaps) append
// both, whichever of them made the file: none writes over the other's lines.
TEST_F(FileRotatorTest, TwoWritersAppendToOneFile) {
  WriteFile(log_ + ".1", "before\n");
  auto first = Make(kNoSizeLimit, kNoAgeLimit);
  auto second = Make(kNoSizeLimit, kNoAgeLimit);
  Put(*first, "a1\n");  // makes the file
  Put(*second, "b1\n");
  Put(*first, "a2\n");
  EXPECT_EQ(ReadFile(log_), "a1\nb1\na2\n");

  // The same for a file made by a rotation.
  auto rotating = Make(3, kNoAgeLimit);
  Put(*rotating, "r1\n");  // rotates: the file was past its limit
  Put(*second, "b2\n");    // still writes the file now called .1
  auto third = Make(kNoSizeLimit, kNoAgeLimit);
  Put(*third, "c1\n");
  Put(*rotating, "r2\n");
  EXPECT_EQ(ReadFile(log_), "r1\nc1\nr2\n");
  EXPECT_EQ(ReadFile(log_ + ".1"), "a1\nb1\na2\nb2\n");
  EXPECT_EQ(ReadFile(log_ + ".2"), "before\n");
}

TEST_F(FileRotatorTest, CloseLetsTheNextWriteReopen) {
  auto rotator = Make(kNoSizeLimit, kNoAgeLimit);
  EXPECT_FALSE(rotator->Close());  // nothing open yet
  Put(*rotator, "a");
  EXPECT_FALSE(rotator->Close());
  Put(*rotator, "b");
  EXPECT_EQ(ReadFile(log_), "ab");
}

}  // namespace
}  // namespace mailgauge::logger
