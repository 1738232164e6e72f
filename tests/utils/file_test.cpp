/*
 * Checks the file helpers against real files in a directory that each test gets afresh through the
 * fixture, so the expected messages can hold full paths. Existence, reading to the end, the size
 * limit and each kind of refusal are tried in turn. Error texts are compared whole where the
 * reason is fixed and by their start where it is left open. The permission test runs in a child
 * process, because it changes the user id.
 */
#include "utils/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "../support/temp_dir.h"
#include "../support/unix_socket.h"

namespace mailgauge::utils {
namespace {

namespace fs = std::filesystem;

class FileTest : public testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  testsupport::TempDir tmp_;
  // Built from `tmp_`, so it must stay declared after it: members are initialised in declaration
  // order.
  std::string dir_ = tmp_.path().string();
};

TEST_F(FileTest, ExistsWhenTheStatusCanBeRead) {
  std::string file = Write("a.yaml", "x");
  fs::create_symlink(dir_ + "/nowhere", dir_ + "/dangling");
  EXPECT_TRUE(FileExists(file));
  EXPECT_TRUE(FileExists(dir_));
  EXPECT_FALSE(FileExists(dir_ + "/missing"));
  // The link itself exists, but following it fails, and that counts as missing.
  EXPECT_FALSE(FileExists(dir_ + "/dangling"));
  EXPECT_FALSE(FileExists(file + "/below-a-file"));
  EXPECT_FALSE(FileExists(""));
}

TEST_F(FileTest, ReadsTheWholeFile) {
  // 200005 bytes in all, well under the limit. The explicit length 5 keeps the NUL, so a read that
  // stopped at a NUL would lose the tail.
  std::string content(200000, 'x');
  content += std::string("\0tail", 5);
  platform::Result<std::string> got = ReadFile(Write("big", content));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got.value(), content);
  platform::Result<std::string> empty = ReadFile(Write("empty", ""));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value(), "");
}

TEST_F(FileTest, RefusesWhatCannotBeAConfigurationFile) {
  std::string missing = dir_ + "/missing";
  EXPECT_EQ(ReadFile(missing).error().message(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(ReadFile(missing).error().Is(std::error_code(ENOENT, std::generic_category())));

  // A directory opens; its read fails.
  ASSERT_TRUE(ReadOnlyFile::Open(dir_).ok());
  EXPECT_EQ(ReadFile(dir_).error().message(), "read " + dir_ + ": is a directory");

  // One byte over the limit is refused; the file of exactly `kMaxReadSize` bytes below still
  // reads.
  std::string huge = Write("huge", std::string(kMaxReadSize + 1, 'x'));
  EXPECT_EQ(ReadFile(huge).error().message(), "read " + huge + ": file larger than 1048576 bytes");
  EXPECT_TRUE(ReadFile(Write("limit", std::string(kMaxReadSize, 'x'))).ok());

  // Endless devices stop at the limit instead of filling memory.
  EXPECT_EQ(ReadFile("/dev/zero").error().message(),
            "read /dev/zero: file larger than 1048576 bytes");

  // A FIFO without a writer would block a plain open forever.
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(ReadFile(fifo).error().message(), "open " + fifo + ": not a regular file");
}

// Even root cannot open a socket file, so this failure shows on any account.
TEST_F(FileTest, OpenFailureOfAnExistingPath) {
  std::string path = dir_ + "/sock";
  int fd = testsupport::MakeSocketFile(path);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(FileExists(path));
  platform::Result<ReadOnlyFile> file = ReadOnlyFile::Open(path);
  ASSERT_FALSE(file.ok());
  // `rfind` from position 0 matches only at the start, so this is a prefix check that leaves the
  // system's reason open.
  EXPECT_EQ(file.error().message().rfind("open " + path + ": ", 0), 0u) << file.error().message();
  ::close(fd);
}

// Root reads every file, so the child gives root up first.
TEST_F(FileTest, PermissionDenied) {
  std::string path = Write("secret", "x");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  auto read_as_nobody = [&] {
    // Exit code 2 makes the expectation below fail if root cannot be given up.
    if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) std::_Exit(2);
    // stderr is unbuffered, so the text is out before `_Exit` ends the child without running
    // destructors, which would remove the parent's directory.
    std::fprintf(stderr, "%s", ReadFile(path).error().message().c_str());
    std::_Exit(0);
  };
  EXPECT_EXIT(read_as_nobody(), testing::ExitedWithCode(0),
              "^open " + path + ": permission denied$");
}

}  // namespace
}  // namespace mailgauge::utils
