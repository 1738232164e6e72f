/*
 * Checks what the levelled logger and the plain line logger write, byte for byte. The levelled
 * logger gets its formatter and writer from the test, so its output lands in a string or fails on
 * demand, and its reports of such failures are read from a captured standard error. The line
 * logger writes to standard error itself, and a LineCapture records lines beside that. Time stamps
 * are turned off, fixed or cut off to keep the expected text constant.
 */
#include "platform/log/log.h"

#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../../support/capture_fd.h"
#include "platform/log/line_logger.h"
#include "platform/log/text_formatter.h"

namespace platform::log {
namespace {

// The logger takes ownership of its writer, so the text goes to a string that the test keeps. That
// string must outlive the logger, which is why the tests declare it first. With `fail` set nothing
// is stored and zero bytes are reported along with the error.
class MemoryWriter final : public Writer {
 public:
  explicit MemoryWriter(std::string* out, bool fail = false) : out_(out), fail_(fail) {}
  WriteResult Write(std::string_view bytes) override {
    if (fail_) return {0, platform::Error("write /var/log/x.log: no space left on device")};
    out_->append(bytes);
    return {bytes.size(), {}};
  }

 private:
  std::string* out_;
  bool fail_;
};

// Formats one entry with a default time and no caller, so only level, message and fields can show
// in the line.
std::string Plain(Level level, std::string_view message, Fields fields = {}) {
  TextFormatter f({.disable_timestamp = true, .terminal = false});
  std::string out;
  f.Format(Entry{level, {}, message, fields, std::nullopt}, out);
  return out;
}

TEST(TextFormatterTest, PlainFormQuotesOnlyWhatNeedsIt) {
  struct Case {
    Level level;
    std::string message;
    std::string line;
  };
  // Spaces, quotes, backslashes and control characters bring on the quotes, while the punctuation
  // in the third case does not. Chinese characters stay as they are inside the quotes, a trailing
  // line break is kept in escaped form, and an empty message drops msg= altogether.
  const Case cases[] = {
      {Level::kInfo, "Stopping Server", "level=info msg=\"Stopping Server\"\n"},
      {Level::kInfo, "mailgauge version: 1.0.0\n",
       "level=info msg=\"mailgauge version: 1.0.0\\n\"\n"},
      {Level::kWarn, "a-b.c/d@e^f_g+h", "level=warning msg=a-b.c/d@e^f_g+h\n"},
      {Level::kError, "say \"hi\" \\ now", "level=error msg=\"say \\\"hi\\\" \\\\ now\"\n"},
      {Level::kInfo, "队列 ok", "level=info msg=\"队列 ok\"\n"},
      {Level::kDebug, "bell\a", "level=debug msg=\"bell\\a\"\n"},
      {Level::kInfo, "", "level=info\n"},
  };
  for (const Case& tc : cases) EXPECT_EQ(Plain(tc.level, tc.message), tc.line);
}

TEST(TextFormatterTest, PlainFormAppendsFieldsInKeyOrder) {
  // The fields go in as path, method and come out as method, path. Only the value with a space is
  // quoted.
  EXPECT_EQ(Plain(Level::kError, "failed",
                  {{"path", std::string("/x y")}, {"method", std::string("GET")}}),
            "level=error msg=failed method=GET path=\"/x y\"\n");
}

TEST(TextFormatterTest, TerminalFormColoursAndPadsTheMessage) {
  TextFormatter f({.disable_timestamp = true, .terminal = true});
  struct Case {
    Level level;
    std::string prefix;
  };
  const Case cases[] = {{Level::kError, "\x1b[31mERRO\x1b[0m"},
                        {Level::kWarn, "\x1b[33mWARN\x1b[0m"},
                        {Level::kInfo, "\x1b[36mINFO\x1b[0m"},
                        {Level::kDebug, "\x1b[37mDEBU\x1b[0m"}};
  for (const Case& tc : cases) {
    std::string out;
    f.Format(Entry{tc.level, {}, "mailgauge version: 1.0.0\n", {}, std::nullopt}, out);
    // The message loses its own line break and is padded to 44 columns: its 24 characters get 20
    // spaces. One more space stands before the line break even with no fields to follow.
    EXPECT_EQ(out, tc.prefix + " " + "mailgauge version: 1.0.0" + std::string(20, ' ') + " \n");
  }
}

TEST(LoggerTest, ThresholdAndCallerReporting) {
  std::string out;
  Logger logger;
  logger.SetFormatter(std::make_unique<TextFormatter>(
      TextFormatter::Options{.disable_timestamp = true, .terminal = false}));
  logger.SetOutput(std::make_unique<MemoryWriter>(&out));
  // The threshold itself passes: a warning is kept and an info entry dropped.
  logger.SetLevel(Level::kWarn);
  logger.Log(Level::kInfo, "dropped");
  logger.Log(Level::kWarn, "kept");
  EXPECT_EQ(out, "level=warning msg=kept\n");

  out.clear();
  logger.SetReportCaller(true);
  // Names the line of the Log call just below, so nothing may come between the two.
  int line = __LINE__ + 1;
  logger.Log(Level::kError, "here");
  EXPECT_NE(out.find("log_test.cpp:" + std::to_string(line)), std::string::npos) << out;
}

TEST(LoggerTest, FailedWriteIsReportedOnStandardErrorWithTheLine) {
  std::string out;
  Logger logger;
  logger.SetFormatter(std::make_unique<TextFormatter>(
      TextFormatter::Options{.disable_timestamp = true, .terminal = false}));
  logger.SetOutput(std::make_unique<MemoryWriter>(&out, /*fail=*/true));
  testsupport::CaptureFd err;
  logger.Log(Level::kError, "lost");
  logger.Log(Level::kInfo, "also lost");
  const std::string report =
      "Failed to write to log, write /var/log/x.log: no space left on device\n";
  // A write error that is returned, not thrown, puts the formatted line after its report, so the
  // entry can still be read on standard error.
  EXPECT_EQ(err.Text(),
            report + "level=error msg=lost\n" + report + "level=info msg=\"also lost\"\n");
}

// Whatever the formatter or writer throws stays inside Log: the entry is
// lost and reported, the caller goes on, and the next entry is written.
TEST(LoggerTest, ThrowingFormatterOrWriterNeverReachesTheCaller) {
  // Checked when compiling: the call is never run, and a Log without noexcept would fail the
  // build.
  static_assert(noexcept(std::declval<Logger&>().Log(Level::kInfo, "x")));
  struct ThrowingFormatter final : Formatter {
    bool armed = true;
    void Format(const Entry& entry, std::string& out) override {
      if (armed) throw std::bad_alloc();
      out.append(entry.message);
    }
  };
  struct ThrowingWriter final : Writer {
    bool armed = true;
    std::string text;
    WriteResult Write(std::string_view bytes) override {
      if (armed) throw std::runtime_error("disk on fire");
      text.append(bytes);
      return {bytes.size(), {}};
    }
  };
  Logger logger;
  auto formatter = std::make_unique<ThrowingFormatter>();
  auto writer = std::make_unique<ThrowingWriter>();
  // The logger is about to own both objects. These pointers let the test disarm them later and
  // stay valid as long as the logger keeps them.
  ThrowingFormatter* f = formatter.get();
  ThrowingWriter* w = writer.get();
  logger.SetFormatter(std::move(formatter));
  logger.SetOutput(std::move(writer));

  testsupport::CaptureFd err;
  // Formatting fails first, so the writer, still armed, is not reached and only one report
  // follows.
  logger.Log(Level::kError, "lost to the formatter");
  f->armed = false;
  logger.Log(Level::kError, "lost to the writer");
  w->armed = false;
  logger.Log(Level::kError, "written");
  // Unlike a returned write error, a thrown one leaves only the report, without the entry's line.
  EXPECT_EQ(err.Text(),
            "Failed to obtain reader, std::bad_alloc\n"
            "Failed to write to log, disk on fire\n");
  EXPECT_EQ(w->text, "written");
}

TEST(LineLoggerTest, DateTimeMessageAndOneLineBreak) {
  // Lines carry local time, so the zone is set to UTC to match the expected text. tzset makes the
  // C library take up the change, which lasts for the rest of the process.
  setenv("TZ", "UTC", 1);
  tzset();
  // The 700 milliseconds check that the second is cut off, not rounded: 9.7 seconds prints as 09.
  Time t = std::chrono::sys_days(std::chrono::year(2025) / 1 / 31) + std::chrono::hours(8) +
           std::chrono::minutes(5) + std::chrono::seconds(9) + std::chrono::milliseconds(700);
  EXPECT_EQ(FormatLine(t, "队列hold采集失败: x"), "2025/01/31 08:05:09 队列hold采集失败: x\n");
  EXPECT_EQ(FormatLine(t, "ends\n"), "2025/01/31 08:05:09 ends\n");
}

// The message part of each line written, time stamps cut off.
std::vector<std::string> Messages(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    out.push_back(text.substr(at + 20, end - at - 20));  // "YYYY/MM/DD HH:MM:SS "
    at = end + 1;
  }
  return out;
}

// A capture records its own thread's lines, which are written all the same;
// another thread's lines, and those of a nested capture, are not its own.
TEST(LineCaptureTest, RecordsThisThreadsLinesAndStillWritesThem) {
  testsupport::CaptureFd err;
  std::vector<std::string> outer_lines;
  std::vector<std::string> inner_lines;
  {
    LineCapture outer;
    PrintLine("queue hold failed: gone");
    // Joined at once, so that its line has a fixed place in the output.
    std::thread([] { PrintLine("elsewhere"); }).join();
    {
      LineCapture inner;
      PrintLine("inner");
      inner_lines = inner.Take();
    }
    // Written like the others, but missing from the outer capture's lines below.
    PrintLineOnce("a change, told once");
    // The capture keeps the message as it was passed, line break included, while the written line
    // ends in just one.
    PrintLine("ends\n");
    outer_lines = outer.Take();
  }
  PrintLine("after");
  // The outer capture misses the inner one's line and records again once the inner one is gone.
  EXPECT_EQ(outer_lines, (std::vector<std::string>{"queue hold failed: gone", "ends\n"}));
  EXPECT_EQ(inner_lines, std::vector<std::string>{"inner"});
  EXPECT_EQ(Messages(err.Text()),
            (std::vector<std::string>{"queue hold failed: gone", "elsewhere", "inner",
                                      "a change, told once", "ends", "after"}));
}

// Past either bound nothing more is recorded, not even a line that would fit,
// while every line is still written.
TEST(LineCaptureTest, StopsRecordingAtItsBounds) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::size_t recorded;
  };
  const std::string kilobyte(1024, 'k');
  // One line more than the line bound allows.
  std::vector<std::string> many(LineCapture::kMaxLines + 1, "x");
  // Kilobyte lines up to the byte bound, followed by short and long ones that must all go
  // unrecorded.
  std::vector<std::string> long_then_short(LineCapture::kMaxBytes / kilobyte.size(), kilobyte);
  long_then_short.push_back("y");
  long_then_short.push_back(kilobyte);
  long_then_short.push_back("z");
  // In the last case the first line alone exceeds the byte bound. It is dropped whole, not cut,
  // and "short" after it is not recorded either.
  const Case cases[] = {
      {"lines", many, LineCapture::kMaxLines},
      {"bytes", long_then_short, LineCapture::kMaxBytes / kilobyte.size()},
      {"one too long", {std::string(LineCapture::kMaxBytes + 1, 'l'), "short"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::CaptureFd err;
    LineCapture capture;
    for (const std::string& line : c.lines) PrintLine(line);
    const std::vector<std::string> recorded = capture.Take();
    // Has to stop the test on a mismatch, because the comparison below reads as many elements from
    // c.lines as were recorded.
    ASSERT_EQ(recorded.size(), c.recorded);
    // What was recorded is an unbroken run from the first line on.
    EXPECT_TRUE(std::equal(recorded.begin(), recorded.end(), c.lines.begin()));
    EXPECT_EQ(Messages(err.Text()).size(), c.lines.size());
  }
}

}  // namespace
}  // namespace platform::log
