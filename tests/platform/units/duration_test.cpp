/*
 * Checks the reading and printing of durations such as "1h30m", held as a signed 64-bit count of
 * nanoseconds. Three tables drive it: texts that parse, texts that must fail with an exact
 * message, and values with their printed form. The printed forms are also parsed again and must
 * give back the same count, which ties the two directions together.
 */
#include "platform/units/duration.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace platform::units {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The ends of the range in nanoseconds. The negative end reaches one further than the positive
// one, so the tables test both signs separately.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

struct GoodCase {
  std::string text;
  Duration want;
};

class ParseDurationGood : public testing::TestWithParam<GoodCase> {};

TEST_P(ParseDurationGood, Parses) {
  Result<Duration> got = ParseDuration(GetParam().text);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // The counts are compared rather than the durations, so a failure prints plain numbers of
  // nanoseconds.
  EXPECT_EQ(got.value().count(), GetParam().want.count());
}

// Parts add up: 1h1m1s is 3661 seconds, and the three small parts append 001001001 nanoseconds.
// Both the micro sign U+00B5 and the Greek letter U+03BC are accepted before "s". Digits too small
// to matter are dropped, as in the long fraction that still gives one second. The last three rows
// land exactly on the ends of the range.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseDurationGood,
    testing::Values(GoodCase{"0", Duration(0)}, GoodCase{"-0", Duration(0)},
                    GoodCase{"+0", Duration(0)}, GoodCase{"0s", Duration(0)},
                    GoodCase{"1s", seconds(1)}, GoodCase{"168h", hours(168)},
                    GoodCase{"1h30m", minutes(90)}, GoodCase{"1.5h", minutes(90)},
                    GoodCase{"90s", seconds(90)}, GoodCase{"300ms", milliseconds(300)},
                    GoodCase{"1.5s", milliseconds(1500)}, GoodCase{"1m30s", seconds(90)},
                    GoodCase{"-1s", seconds(-1)}, GoodCase{"+2m", minutes(2)},
                    GoodCase{"1ns", nanoseconds(1)}, GoodCase{"2us", microseconds(2)},
                    GoodCase{"2\u00b5s", microseconds(2)}, GoodCase{"2\u03bcs", microseconds(2)},
                    GoodCase{".5s", milliseconds(500)}, GoodCase{"5.s", seconds(5)},
                    GoodCase{"1h1m1s1ms1us1ns", Duration(3661001001001)},
                    GoodCase{"1.0000000000000000000000001s", seconds(1)},
                    GoodCase{"9223372036854775807ns", Duration(kMax)},
                    GoodCase{"-9223372036854775808ns", Duration(kMin)},
                    GoodCase{"2562047h47m16.854775807s", Duration(kMax)}));

struct BadCase {
  std::string text;
  // The whole message, compared exactly, including the quoted input.
  std::string error;
};

class ParseDurationBad : public testing::TestWithParam<BadCase> {};

TEST_P(ParseDurationBad, Refuses) {
  Result<Duration> got = ParseDuration(GetParam().text);
  ASSERT_FALSE(got.ok()) << GetParam().text;
  EXPECT_EQ(got.error().message(), GetParam().error);
}

// Only zero may go without a unit, so "1h30" fails even though its first part is sound. In "1e3s"
// the unit ends at the next digit and is reported as "e", so exponents are not read. 2562047h48m
// is out of range because the limit lies 16.85 seconds past 47 minutes. In the last row the raw
// string holds a backslash and an "n": the message shows the newline escaped.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseDurationBad,
    testing::Values(
        BadCase{"", R"(invalid duration "")"}, BadCase{"-", R"(invalid duration "-")"},
        BadCase{"s", R"(invalid duration "s")"}, BadCase{".s", R"(invalid duration ".s")"},
        BadCase{"1", R"(missing unit in duration "1")"},
        BadCase{"3600", R"(missing unit in duration "3600")"},
        BadCase{"1h30", R"(missing unit in duration "1h30")"},
        BadCase{"1x", R"(unknown unit "x" in duration "1x")"},
        BadCase{"1 s", R"(unknown unit " s" in duration "1 s")"},
        BadCase{"1S", R"(unknown unit "S" in duration "1S")"},
        BadCase{"one week", R"(invalid duration "one week")"},
        BadCase{"--1s", R"(invalid duration "--1s")"},
        BadCase{"1e3s", R"(unknown unit "e" in duration "1e3s")"},
        BadCase{"9223372036854775808ns", R"(duration "9223372036854775808ns" out of range)"},
        BadCase{"-9223372036854775809ns", R"(duration "-9223372036854775809ns" out of range)"},
        BadCase{"2562048h", R"(duration "2562048h" out of range)"},
        BadCase{"2562047h48m", R"(duration "2562047h48m" out of range)"},
        BadCase{"99999999999999999999s", R"(duration "99999999999999999999s" out of range)"},
        BadCase{"1\n", R"(unknown unit "\n" in duration "1\n")"}));

struct FormatCase {
  Duration d;
  std::string want;
};

class FormatDurationTest : public testing::TestWithParam<FormatCase> {};

// The second half parses the expected text, not the output of FormatDuration, so a printing error
// does not hide a parsing error.
TEST_P(FormatDurationTest, PrintsAndReadsBack) {
  EXPECT_EQ(FormatDuration(GetParam().d), GetParam().want);
  Result<Duration> back = ParseDuration(GetParam().want);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back.value().count(), GetParam().d.count());
}

// From one second up, the larger units are followed by all the smaller ones, zero or not: 90
// minutes is "1h30m0s". Below a second one unit is used with a fraction, so 1500 nanoseconds is
// 1.5 microseconds. The last row has no positive counterpart in 64 bits, so a formatter that
// simply negated it would overflow.
INSTANTIATE_TEST_SUITE_P(
    Table, FormatDurationTest,
    testing::Values(FormatCase{Duration(0), "0s"}, FormatCase{seconds(1), "1s"},
                    FormatCase{minutes(90), "1h30m0s"}, FormatCase{milliseconds(1500), "1.5s"},
                    FormatCase{milliseconds(300), "300ms"}, FormatCase{hours(168), "168h0m0s"},
                    FormatCase{seconds(90), "1m30s"}, FormatCase{minutes(1), "1m0s"},
                    FormatCase{Duration(1), "1ns"}, FormatCase{Duration(1500), "1.5\u00b5s"},
                    FormatCase{Duration(1000), "1\u00b5s"},
                    FormatCase{Duration(1234567), "1.234567ms"}, FormatCase{seconds(-1), "-1s"},
                    FormatCase{Duration(-1500000), "-1.5ms"},
                    FormatCase{Duration(3661000000001), "1h1m1.000000001s"},
                    FormatCase{Duration(kMax), "2562047h47m16.854775807s"},
                    FormatCase{Duration(kMin), "-2562047h47m16.854775808s"}));

}  // namespace
}  // namespace platform::units
