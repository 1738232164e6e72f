/*
 * Turns log entries into text under fixed time zones and compares the result byte for byte. Each
 * row of one table sets the zone, the entry and the two format strings, and a single parameterised
 * test runs them all. A row states just what differs from the defaults, an info line saying hello
 * with no fields and no caller. The zone is process state, so it has to be set before the
 * formatter runs.
 */
#include "logformat/formatter.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace mailgauge::logformat {
namespace {
namespace log = platform::log;
using std::chrono::nanoseconds;

// 2025-01-15T01:30:12Z, that is 09:30:12 at +08:00.
log::Time At(long long nanos_after) {
  // The argument becomes the fraction of the second: 500'000'000 prints as .5 and 120'000'000 as
  // .12, since trailing zeros are trimmed.
  return log::Time(std::chrono::seconds(1736904612)) + nanoseconds(nanos_after);
}

// Used to build a long time layout and its expected result: 40 copies of a 9-byte pattern give 360
// bytes of layout and 440 of output.
std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

struct Case {
  std::string name{};
  // POSIX counts the offset westwards, so the sign looks reversed: CST-8 is +08:00 and EST5 is
  // -05:00.
  std::string tz{};  // a POSIX TZ, so the zone is fixed whatever the machine's
  log::Level level = log::Level::kInfo;
  log::Time time = At(0);
  std::string message = "hello";
  // Printed in the order given as key=value, each followed by a space. The table expects text for
  // string, bool, int, time and error values; long, unsigned, double and monostate ones are left
  // out altogether.
  log::Fields fields{};
  // Without a caller the bracketed group of the default format vanishes and its colon stays,
  // giving "  :  hello". A format that names the caller without brackets keeps its placeholders as
  // literal text.
  std::optional<log::Caller> caller{};
  // Empty selects the default line format, which ends in a line feed; a custom one gets no line
  // feed added.
  std::string log_format{};
  // Empty selects the RFC 3339 form with its fraction. Otherwise this is a strftime layout, which
  // drops the fraction: 12.999 seconds prints as 12.
  std::string timestamp_format{};
  std::string want{};
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case;
// failures then show the row's name instead of its raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FormatterTest : public testing::TestWithParam<Case> {};

TEST_P(FormatterTest, Formats) {
  const Case& c = GetParam();
  ASSERT_EQ(setenv("TZ", c.tz.c_str(), 1), 0);
  // Makes the C library reread TZ. Without it a conversion could still use the zone of the row
  // that ran before.
  tzset();
  Formatter formatter;
  formatter.LogFormat = c.log_format;
  formatter.TimestampFormat = c.timestamp_format;
  log::Entry entry{c.level, c.time, c.message, c.fields, c.caller};
  // Text already in the buffer must survive: Format appends and does not clear.
  std::string out = "kept|";
  formatter.Format(entry, out);
  EXPECT_EQ(out, "kept|" + c.want);
}

const log::Caller kCaller{"/src/internal/server/server", 150};

// Each placeholder is replaced once, at its first occurrence in the format, and inserted text is
// not searched again, so a field value of /x%extends% stays as it is. Times before the epoch round
// down: -1.5 s is second 58 of the minute before midnight plus .5, not second 59 minus something.
// A message that brings its own line feed still gets the format's, which leaves an empty line.
INSTANTIATE_TEST_SUITE_P(
    Lines, FormatterTest,
    testing::Values(
        Case{.name = "WorkedExample",
             .tz = "CST-8",
             .level = log::Level::kError,
             .time = At(123456789),
             .message = "Failed to write healthz response to client",
             .fields = {{"method", std::string("GET")},
                        {"path", std::string("/healthz")},
                        {"error", platform::Error("broken pipe")}},
             .caller = kCaller,
             .want =
                 "[ERROR] 2025-01-15T09:30:12.123456789+08:00  "
                 "[/src/internal/server/server:150]: method=GET path=/healthz error=broken pipe  "
                 "Failed to write healthz response to client\n"},
        Case{.name = "WarnWithoutFieldsOrCaller",
             .tz = "CST-8",
             .level = log::Level::kWarn,
             .want = "[WARNING] 2025-01-15T09:30:12+08:00  :  hello\n"},
        Case{.name = "NoFieldsTwoSpacesBeforeMessage",
             .tz = "CST-8",
             .caller = log::Caller{"a.cpp", 7},
             .want = "[INFO] 2025-01-15T09:30:12+08:00  [a.cpp:7]:  hello\n"},
        Case{.name = "UtcEndsInZ",
             .tz = "UTC0",
             .time = At(500'000'000),
             .want = "[INFO] 2025-01-15T01:30:12.5Z  :  hello\n"},
        Case{.name = "WestOfUtcTrimsFraction",
             .tz = "EST5",
             .time = At(120'000'000),
             .want = "[INFO] 2025-01-14T20:30:12.12-05:00  :  hello\n"},
        Case{.name = "BeforeTheEpoch",
             .tz = "UTC0",
             .time = log::Time(nanoseconds(-1'500'000'000)),
             .want = "[INFO] 1969-12-31T23:59:58.5Z  :  hello\n"},
        Case{.name = "MessageEndingInNewlineLeavesEmptyLine",
             .tz = "UTC0",
             .message = "mailgauge version: 1.0.0\n",
             .want = "[INFO] 2025-01-15T01:30:12Z  :  mailgauge version: 1.0.0\n\n"},
        Case{.name = "PlaceholdersInMessageStay",
             .tz = "UTC0",
             .message = "%time% %levelname% %extends% [%filename%:%lineno%]",
             .fields = {{"k", std::string("v")}},
             .want = "[INFO] 2025-01-15T01:30:12Z  : k=v  %time% %levelname% %extends% "
                     "[%filename%:%lineno%]\n"},
        Case{.name = "FieldsByExactType",
             .tz = "CST-8",
             .fields = {{"s", std::string("two words")},
                        {"yes", true},
                        {"no", false},
                        {"n", -42},
                        {"at", At(500'000'000)},
                        {"long", 7L},
                        {"unsigned", 7U},
                        {"ulong", 7UL},
                        {"double", 1.5},
                        {"none", std::monostate{}},
                        {"err", platform::Error("x")},
                        {"empty", std::string()}},
             .want = "[INFO] 2025-01-15T09:30:12+08:00  : s=two words yes=true no=false n=-42 "
                     "at=2025-01-15 09:30:12.5 +0800 CST err=x empty=  hello\n"},
        Case{.name = "TimeFieldHalfHourZone",
             .tz = "IST-5:30",
             .fields = {{"at", At(0)}},
             .log_format = "%extends%",
             .want = "at=2025-01-15 07:00:12 +0530 IST "},
        Case{.name = "FieldTextNotTakenForPlaceholder",
             .tz = "UTC0",
             .fields = {{"path", std::string("/x%extends%")}, {"n", 1}},
             .log_format = "%extends%|%message%",
             .want = "path=/x%extends% n=1 |hello"},
        Case{.name = "TemplateWithoutExtendsDropsFields",
             .tz = "UTC0",
             .fields = {{"k", std::string("v")}},
             .caller = log::Caller{"b.cpp", 9},
             .log_format = "%levelname% %filename%:%lineno% %message%",
             .want = "INFO b.cpp:9 hello"},
        Case{.name = "NoCallerGroupNothingRemoved",
             .tz = "UTC0",
             .log_format = "%filename%:%lineno% %message%",
             .want = "%filename%:%lineno% hello"},
        Case{.name = "OnlyFirstOccurrenceReplaced",
             .tz = "UTC0",
             .log_format = "%levelname% %levelname% %message% %message%",
             .want = "INFO %levelname% hello %message%"},
        Case{.name = "StrftimeLayout",
             .tz = "CST-8",
             .time = At(999'000'000),
             .log_format = "%time% %message%",
             .timestamp_format = "%Y/%m/%d %H:%M:%S %Z",
             .want = "2025/01/15 09:30:12 CST hello"},
        Case{.name = "StrftimeLongerThanFirstBuffer",
             .tz = "UTC0",
             .log_format = "<%time%>",
             .timestamp_format = Repeat("%Y-%m-%d|", 40),
             .want = "<" + Repeat("2025-01-15|", 40) + ">"},
        Case{.name = "UnknownLevel",
             .tz = "UTC0",
             .level = static_cast<log::Level>(42),
             .log_format = "[%levelname%]",
             .want = "[UNKNOWN]"}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace mailgauge::logformat
