#include "spool/file_stamp.h"

#include <gtest/gtest.h>

namespace mailgauge::spool {
namespace {

struct Status {
  std::uint64_t ino = 7;
  std::int64_t size = 300;
  struct timespec mtime {
    1'800'000'000, 5
  };
  struct timespec ctime {
    1'700'000'000, 9
  };
  bool settled = true;

  FileStamp Stamp() const { return FileStamp::Of(42, ino, size, mtime, ctime, settled); }
};

// What a later status of the same name makes of a file read as `read`.
TEST(FileStampTest, OneRuleForAFileReadAgainOrCarriedAcrossARename) {
  const Status read;
  struct Case {
    const char* change;
    Status now;
    bool unchanged;
    bool same_file;
  };
  Status rewritten = read;  // a recipient marked done, mtime set back to the next try
  rewritten.ctime.tv_nsec += 1;
  Status renamed = read;
  renamed.ctime.tv_sec += 60;
  Status grown = read;
  grown.size += 1;
  Status retried = read;
  retried.mtime.tv_sec += 300;
  Status replaced = read;
  replaced.ino += 1;
  const Case cases[] = {
      {"nothing", read, true, true},
      {"ctime alone (an in-place rewrite)", rewritten, false, true},
      {"ctime alone (a rename)", renamed, false, true},
      {"size", grown, false, false},
      {"mtime", retried, false, false},
      {"inode", replaced, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read.Stamp().Unchanged(c.now.Stamp()), c.unchanged) << c.change;
    EXPECT_EQ(read.Stamp().SameFile(c.now.Stamp()), c.same_file) << c.change;
  }
  // Read before it settled: a second write within the clock tick would leave
  // every stamp alone, so it is read again.
  Status fresh = read;
  fresh.settled = false;
  EXPECT_FALSE(fresh.Stamp().Unchanged(read.Stamp()));
  EXPECT_FALSE(fresh.Stamp().Unchanged(fresh.Stamp()));
  EXPECT_FALSE(FileStamp().Unchanged(FileStamp()));
  EXPECT_TRUE(FileStamp().empty());
  EXPECT_FALSE(read.Stamp().empty());
}

TEST(FileStampTest, ACarriedReadTakesTheNewCtimeAndKeepsWhetherItWasSettled) {
  const Status read;
  Status moved = read;
  moved.ctime.tv_sec += 60;
  moved.settled = false;  // the rename has just moved it
  Status later = moved;
  later.settled = true;
  EXPECT_TRUE(read.Stamp().Moved(moved.Stamp()).Unchanged(later.Stamp()));
  EXPECT_FALSE(read.Stamp().Unchanged(later.Stamp()));

  Status fresh = read;
  fresh.settled = false;
  EXPECT_FALSE(fresh.Stamp().Moved(moved.Stamp()).Unchanged(later.Stamp()));
}

}  // namespace
}  // namespace mailgauge::spool
