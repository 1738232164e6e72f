/*
 * Checks the Prometheus text format from the smallest piece upwards: single numbers, then a series
 * with its labels, then whole families with their HELP and TYPE lines. The functions under test
 * append to a string the caller owns, so several families are joined by passing the same string
 * again. One fixture serves both the exact comparison and a run of the external promtool, which
 * must be on the PATH.
 */
#include "platform/prom/text_format.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "test_util.h"

namespace platform::prom {
namespace {

struct FloatCase {
  double value;
  std::string text;
};

// GoogleTest finds this by argument-dependent lookup and shows a failing case by its expected text
// instead of raw bytes.
void PrintTo(const FloatCase& c, std::ostream* os) { *os << c.text; }

class PromFloatTest : public ::testing::TestWithParam<FloatCase> {};

TEST_P(PromFloatTest, Formats) {
  std::string out = "x ";  // appends, keeps what was there
  AppendFloat(out, GetParam().value);
  EXPECT_EQ(out, "x " + GetParam().text);
}

// The pairs around each switch of notation fix the limits: 999999 stays plain while 1e6 becomes
// "1e+06", and 0.0001 stays plain while 1e-5 becomes "1e-05". Exponents carry a sign and at least
// two digits. Digits are no more than needed to read the same double back, so 0.1 is "0.1" while
// the largest double needs 17. Negative zero loses its sign.
INSTANTIATE_TEST_SUITE_P(
    Values, PromFloatTest,
    ::testing::Values(FloatCase{0, "0"}, FloatCase{-0.0, "0"}, FloatCase{1, "1"},
                      FloatCase{-1, "-1"}, FloatCase{0.5, "0.5"}, FloatCase{0.1, "0.1"},
                      FloatCase{123.456, "123.456"}, FloatCase{12345.678, "12345.678"},
                      FloatCase{100000, "100000"}, FloatCase{999999, "999999"},
                      FloatCase{1e6, "1e+06"}, FloatCase{1234567, "1.234567e+06"},
                      FloatCase{0.0001, "0.0001"}, FloatCase{0.00012345, "0.00012345"},
                      FloatCase{1e-5, "1e-05"}, FloatCase{-2.5e-7, "-2.5e-07"},
                      FloatCase{1.7e9, "1.7e+09"}, FloatCase{1734567890, "1.73456789e+09"},
                      FloatCase{9007199254740992.0, "9.007199254740992e+15"},
                      FloatCase{1e100, "1e+100"}, FloatCase{5e-324, "5e-324"},
                      FloatCase{std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
                      FloatCase{std::numeric_limits<double>::infinity(), "+Inf"},
                      FloatCase{-std::numeric_limits<double>::infinity(), "-Inf"},
                      FloatCase{std::nan(""), "NaN"}));

TEST(PromSeriesTest, EscapesLabelValues) {
  std::string out;
  // The value holds one backslash, two quotes and a real line feed. The raw string below shows
  // each of them escaped, the line feed as a backslash and an n. An empty value still prints as
  // b="".
  AppendSeries(out, "m", {{"a", "back\\slash \"quoted\"\nnext"}, {"b", ""}});
  EXPECT_EQ(out, R"(m{a="back\\slash \"quoted\"\nnext",b=""})");
  out.clear();
  // Without labels the braces are left out as well.
  AppendSeries(out, "m", {});
  EXPECT_EQ(out, "m");
}

// Covers the three types used here, samples with two, one and no labels, characters that need
// escaping, and the infinities and NaN. A change must be repeated in the literal text of the
// encoding test and must still pass promtool's lint, which for example expects counter names to
// end in "_total".
std::vector<MetricFamily> Fixture() {
  return {
      {"mail_deliveries_total",
       "Deliveries by outcome.",
       MetricType::kCounter,
       {{{{"outcome", "bounced"}, {"relay", "mx \"1\"\\a\nb"}}, 3},
        {{{"outcome", "sent"}, {"relay", "mx2"}}, 1234567}}},
      {"mail_queue_messages",
       "Messages queued.\nPer queue: \\ \"all\".",
       MetricType::kGauge,
       {{{{"queue", "active"}}, 0}, {{{"queue", "defer"}}, 1e-05}}},
      {"mail_last_scrape_timestamp_seconds",
       "Time of the last scrape.",
       MetricType::kGauge,
       {{{}, 1.7e9}}},
      {"mail_spool_temperature_celsius",
       "Untyped, odd values.",
       MetricType::kUntyped,
       {{{{"probe", "a"}}, std::numeric_limits<double>::infinity()},
        {{{"probe", "b"}}, -std::numeric_limits<double>::infinity()},
        {{{"probe", "c"}}, std::nan("")}}},
  };
}

TEST(PromTextTest, EncodesFamilies) {
  std::string out;
  for (const MetricFamily& f : Fixture()) AppendText(out, f);
  // Help text and label values escape differently: both escape backslash and line feed, but quotes
  // are escaped only in label values. Hence "all" keeps its plain quotes in the HELP line, while
  // the quotes around 1 in the relay label gain backslashes.
  EXPECT_EQ(out,
            "# HELP mail_deliveries_total Deliveries by outcome.\n"
            "# TYPE mail_deliveries_total counter\n"
            "mail_deliveries_total{outcome=\"bounced\",relay=\"mx \\\"1\\\"\\\\a\\nb\"} 3\n"
            "mail_deliveries_total{outcome=\"sent\",relay=\"mx2\"} 1.234567e+06\n"
            "# HELP mail_queue_messages Messages queued.\\nPer queue: \\\\ \"all\".\n"
            "# TYPE mail_queue_messages gauge\n"
            "mail_queue_messages{queue=\"active\"} 0\n"
            "mail_queue_messages{queue=\"defer\"} 1e-05\n"
            "# HELP mail_last_scrape_timestamp_seconds Time of the last scrape.\n"
            "# TYPE mail_last_scrape_timestamp_seconds gauge\n"
            "mail_last_scrape_timestamp_seconds 1.7e+09\n"
            "# HELP mail_spool_temperature_celsius Untyped, odd values.\n"
            "# TYPE mail_spool_temperature_celsius untyped\n"
            "mail_spool_temperature_celsius{probe=\"a\"} +Inf\n"
            "mail_spool_temperature_celsius{probe=\"b\"} -Inf\n"
            "mail_spool_temperature_celsius{probe=\"c\"} NaN\n");
}

// Only the HELP line goes away; the TYPE line is still written.
TEST(PromTextTest, EmptyHelpHasNoHelpLine) {
  std::string out;
  AppendText(out, {"m", "", MetricType::kGauge, {{{}, 2}}});
  EXPECT_EQ(out, "# TYPE m gauge\nm 2\n");
}

// promtool parses and lints the output as a Prometheus server would.
TEST(PromTextTest, PromtoolAcceptsOutput) {
  std::string out;
  for (const MetricFamily& f : Fixture()) AppendText(out, f);
  testing::TempDir dir;
  std::string file = dir.Write("metrics.txt", out);
  testing::ToolResult r = testing::Run("promtool check metrics < " + file);
  EXPECT_EQ(r.status, 0) << r.output;
  // Run merges standard error into the output, so an empty string also rules out lint messages.
  EXPECT_EQ(r.output, "");

  // The oracle does catch a broken exposition.
  std::string broken = dir.Write("broken.txt", out + "mail_queue_messages{queue=\"x} 1\n");
  EXPECT_NE(testing::Run("promtool check metrics < " + broken).status, 0);
}

}  // namespace
}  // namespace platform::prom
