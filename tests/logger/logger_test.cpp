/*
 * Drives the process-wide logger through its set-up functions and reads back what reached memory,
 * a file or a standard stream. The fixture resets that shared logger before each test, since every
 * Init changes it for the whole process. Standard streams are captured by swapping their
 * descriptors for the length of a scope, so their files are read after that scope closes. The last
 * test uses a logger of its own to check that lines from many threads survive file rotation.
 */
#include "logger/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <source_location>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "logformat/formatter.h"
#include "logger/filerotator.h"
#include "logger/output.h"
#include "platform/log/log.h"
#include "test_files.h"

namespace mailgauge::logger {
namespace {
namespace log = platform::log;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Keeps what the logger writes, for the test to read.
class CaptureWriter final : public log::Writer {
 public:
  // The string is borrowed, so it must outlive every log call that reaches this writer.
  explicit CaptureWriter(std::string* out) : out_(out) {}
  log::WriteResult Write(std::string_view bytes) override {
    out_->append(bytes);
    // Reports all bytes as written with an empty error, so the logger has no failure to report.
    return {bytes.size(), {}};
  }

 private:
  std::string* out_;
};

// Sends a standard stream to a file for the life of the object.
class Redirect {
 public:
  // Works on the descriptor, not on a stream object, so it catches output whichever library writes
  // it. The original is duplicated first, because dup2 closes what fd referred to and the
  // destructor needs it back.
  Redirect(int fd, const std::string& path) : fd_(fd), saved_(::dup(fd)) {
    int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(file, fd);
    ::close(file);
  }
  ~Redirect() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }
  // A copy would restore and close the same saved descriptor a second time.
  Redirect(const Redirect&) = delete;
  Redirect& operator=(const Redirect&) = delete;

 private:
  int fd_;
  int saved_;
};

// Line feeds are dropped and a final one adds no empty entry: "a\nb\n" gives two lines and empty
// text gives none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each test starts from the process logger as the process first gets it.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::Logger& logger = log::StandardLogger();
    logger.SetOutput(std::make_unique<log::StderrWriter>());
    logger.SetReportCaller(false);
    // None of the level cases wants this value, so a threshold that matches afterwards was set by
    // Init and is not left over.
    logger.SetLevel(log::Level::kTrace);
  }

  TempDir dir_;
};

struct LevelCase {
  std::string name;
  std::string level;
  log::Level want;
  std::string warned;  // the level as the warning shows it; empty: no warnings
  // Kept apart from the text because the Empty case warns about a level that is itself the empty
  // string.
  bool warns = false;
};

class LoggerLevelTest : public LoggerTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LoggerLevelTest, SetsThreshold) {
  const LevelCase& c = GetParam();
  std::string out;
  Init(std::make_unique<CaptureWriter>(&out), c.level);
  EXPECT_EQ(log::StandardLogger().GetLevel(), c.want);

  std::vector<std::string> lines = Lines(out);
  if (!c.warns) {
    // An accepted level must leave no trace at all, not even a line about the chosen threshold.
    EXPECT_EQ(out, "");
    return;
  }
  ASSERT_EQ(lines.size(), 2u) << out;
  // The level goes into a pattern, so its special characters are escaped first: in the
  // replacement, $& stands for the matched character and the backslash before it is literal, which
  // turns a dot into \. and leaves letters alone.
  std::regex first(R"(\[WARNING\] \S+  \[\S*logger\.cpp:\d+\]:  unknown log level: )" +
                   std::regex_replace(c.warned, std::regex(R"([\\^$.|?*+()\[\]{}])"), R"(\$&)") +
                   ", use default level: warn");
  EXPECT_TRUE(std::regex_match(lines[0], first)) << lines[0];
  std::regex second(
      R"(\[WARNING\] \S+  \[\S*logger\.cpp:\d+\]:  support level is \[debug,info,warn\])");
  EXPECT_TRUE(std::regex_match(lines[1], second)) << lines[1];
}

// Case is folded before the lookup, but blanks are not trimmed, and the warning shows the folded
// text: ERROR is reported as error. Words outside the supported three, error and warning included,
// fall back to warn.
INSTANTIATE_TEST_SUITE_P(
    Levels, LoggerLevelTest,
    ::testing::Values(LevelCase{"Upper", "INFO", log::Level::kInfo, "", false},
                      LevelCase{"Mixed", "Info", log::Level::kInfo, "", false},
                      LevelCase{"Debug", "debug", log::Level::kDebug, "", false},
                      LevelCase{"Warn", "WARN", log::Level::kWarn, "", false},
                      LevelCase{"LeadingBlank", " info", log::Level::kWarn, " info", true},
                      LevelCase{"Warning", "warning", log::Level::kWarn, "warning", true},
                      LevelCase{"ErrorLowered", "ERROR", log::Level::kWarn, "error", true},
                      LevelCase{"Empty", "", log::Level::kWarn, "", true}),
    [](const ::testing::TestParamInfo<LevelCase>& info) { return info.param.name; });

TEST_F(LoggerTest, InitWithFileMakesItTheOnlyOutputInTemplateForm) {
  std::string path = dir_ / "exporter.log";
  {
    Redirect err(STDERR_FILENO, dir_ / "stderr");
    Init(NewFileRotator(path, 1 << 20, std::chrono::hours(1)), "info");
    log::Debug("dropped");
    // Passed explicitly so that the expected line number is known; the default argument would name
    // the line of the Info call instead.
    log::SourceLocation here = log::SourceLocation::current();
    log::Info("hello", {{"k", std::string("v")}, {"e", platform::Error("gone")}}, here);
    // Doubled braces are fmt's escape for the single ones of the regex. The zone may be Z or an
    // offset, as this test does not fix TZ.
    std::regex want(
        fmt::format(R"(\[INFO\] \d{{4}}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d))"
                    R"(  \[\S*logger_test\.cpp:{}\]: k=v e=gone  hello\n)",
                    here.line()));
    EXPECT_TRUE(std::regex_match(ReadFile(path), want)) << ReadFile(path);
  }
  EXPECT_EQ(ReadFile(dir_ / "stderr"), "");
}

TEST_F(LoggerTest, DefaultFormIsPlainTextOnStandardError) {
  {
    Redirect err(STDERR_FILENO, dir_ / "stderr");
    InitDefaultLog();
    log::Info("mailgauge version: 1.0.0\n");
    log::Debug("dropped");
    log::Warn("plain");
  }
  // The debug line is below the threshold. A message with blanks or a line feed is quoted and
  // escaped, while a plain word stays bare.
  EXPECT_EQ(ReadFile(dir_ / "stderr"),
            "level=info msg=\"mailgauge version: 1.0.0\\n\"\nlevel=warning msg=plain\n");
}

TEST_F(LoggerTest, LogOutputPrintsAlwaysAndLogsAtInfo) {
  std::string out;
  {
    Redirect stdout_file(STDOUT_FILENO, dir_ / "stdout");
    Init(std::make_unique<CaptureWriter>(&out), "warn");
    LogOutput("Shutting down server...");
    EXPECT_EQ(out, "");  // the log copy is below the threshold
    Init(std::make_unique<CaptureWriter>(&out), "info");
    LogOutput("Shutting down server...");
  }
  // Both calls print, whatever the level, and neither adds a line feed, so the texts run together.
  EXPECT_EQ(ReadFile(dir_ / "stdout"), "Shutting down server...Shutting down server...");
  // The logged copy names output.cpp, the place inside LogOutput, and not this test as its caller.
  EXPECT_TRUE(std::regex_match(
      out,
      std::regex(R"(\[INFO\] \S+  \[\S*logger/output\.cpp:\d+\]:  Shutting down server\.\.\.\n)")))
      << out;
}

TEST_F(LoggerTest, FailedWritesAreReportedWithTheLineAndLoggingRecovers) {
  std::string path = dir_ / "logs/exporter.log";
  std::string fifo = dir_ / "fifo.log";
  // Declared outside the scope because the expected text is built after standard error has been
  // restored.
  std::uint_least32_t five_line = 0;
  {
    Redirect err(STDERR_FILENO, dir_ / "stderr");
    Init(NewFileRotator(path, 1 << 20, std::chrono::hours(1)), "info");
    log::Info("one");
    std::filesystem::remove_all(dir_ / "logs");
    log::Info("two");  // the directory is made again
    std::filesystem::remove_all(dir_ / "logs");
    WriteFile(dir_ / "logs", "in the way");
    log::Info("three");
    std::filesystem::remove(dir_ / "logs");
    log::Info("four");

    // A named pipe without a reader: refused at once, never waited on with
    // the logger's lock held.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Init(NewFileRotator(fifo, 1 << 20, std::chrono::hours(1)), "info");
    log::SourceLocation five = log::SourceLocation::current();
    five_line = five.line();
    log::Info("five", {}, five);
  }
  std::vector<std::string> err = Lines(ReadFile(dir_ / "stderr"));
  // Two failed lines with two rows each: the reason, then the formatted line itself, so its text
  // is not lost. The lines one, two and four leave nothing here.
  ASSERT_EQ(err.size(), 4u) << ReadFile(dir_ / "stderr");
  EXPECT_EQ(err[0], fmt::format("Failed to write to log, stat {}: not a directory", path));
  EXPECT_TRUE(std::regex_match(err[1], std::regex(R"(\[INFO\] \S+  \[\S*\]:  three)"))) << err[1];
  EXPECT_EQ(err[2],
            fmt::format("Failed to write to log, open {}: not a regular file (named pipe)", fifo));
  EXPECT_TRUE(std::regex_match(
      err[3],
      std::regex(fmt::format(R"(\[INFO\] \S+  \[\S*logger_test\.cpp:{}\]:  five)", five_line))))
      << err[3];
  std::vector<std::string> lines = Lines(ReadFile(path));
  // The files holding one and two went with their directories, so just the line written after the
  // obstacle was removed remains.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("  four")) << lines[0];
}

// Lines from several threads while the file rotates every few lines: each
// line lands whole, exactly once, in the current file or a predecessor.
TEST_F(LoggerTest, ConcurrentLinesSurviveRotation) {
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 25;
  constexpr int kLineBytes = 60;  // with its line feed
  std::string path = dir_ / "exporter.log";
  log::Logger logger;
  auto formatter = std::make_unique<logformat::Formatter>();
  // The message alone, so that each line has the same known length and the rotation points can be
  // worked out.
  formatter->LogFormat = "%message%\n";
  logger.SetFormatter(std::move(formatter));
  // Rotates after 41 lines; five files hold 205, more than all the lines.
  logger.SetOutput(NewFileRotator(path, 40 * kLineBytes, std::chrono::hours(1)));

  // Filled by the main thread alone; the workers build the same strings again and share nothing
  // but the logger.
  std::set<std::string> want;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLinesEach; ++i)
      want.insert(fmt::format("{:-<{}}", fmt::format("t{}-l{}-", t, i), kLineBytes - 1));
    // The thread number is captured by value, since the loop variable changes while the thread
    // runs.
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kLinesEach; ++i) {
        logger.Log(log::Level::kInfo,
                   fmt::format("{:-<{}}", fmt::format("t{}-l{}-", t, i), kLineBytes - 1));
      }
    });
  }
  // Destroying a jthread joins it, so every line has been logged before the files are read.
  threads.clear();

  // A multiset keeps repeats, so a line written twice fails the comparison just as a missing one
  // does.
  std::multiset<std::string> got;
  int files = 0;
  for (std::string p : {path, path + ".1", path + ".2", path + ".3", path + ".4"}) {
    if (!std::filesystem::exists(p)) continue;
    ++files;
    std::string text = ReadFile(p);
    EXPECT_TRUE(text.ends_with('\n'));
    for (const std::string& line : Lines(text)) got.insert(line);
  }
  // The limit is 2400 bytes and 41 lines make 2460, so the 200 lines fill four files and put 36
  // lines in a fifth.
  EXPECT_GE(files, 4);  // the test is only worth it when rotations happened
  EXPECT_EQ(got, std::multiset<std::string>(want.begin(), want.end()));
}

}  // namespace
}  // namespace mailgauge::logger
