/*
 * Checks how descriptors are validated and how constant metrics are built from them. NewDesc hands
 * back a descriptor even for bad input and keeps the error inside it. That error surfaces when a
 * metric is made: NewConstMetric returns a failed result, while MustNewConstMetric ends the
 * process.
 */
#include "platform/prom/prom.h"

#include <cctype>

#include <gtest/gtest.h>

namespace platform::prom {
namespace {

struct DescCase {
  const char* what;
  std::string name;
  std::vector<std::string> variable;
  Labels constant;
  const char* error_part;  // empty: valid
};

class PromDescTest : public ::testing::TestWithParam<DescCase> {};

TEST_P(PromDescTest, Validation) {
  const DescCase& c = GetParam();
  auto d = NewDesc(c.name, "help", c.variable, c.constant);
  // The name is kept as given even when it is invalid, so this holds for the failing cases too.
  EXPECT_EQ(d->fq_name(), c.name);
  if (std::string(c.error_part).empty()) {
    EXPECT_FALSE(d->error()) << d->error().message();
  } else {
    EXPECT_NE(d->error().message().find(c.error_part), std::string::npos) << d->error().message();
  }
}

// The \xe5\x8c\x97 value is well-formed UTF-8, so label values may go beyond ASCII. The byte \xfe
// can never occur in UTF-8. Label names must be unique across the variable and constant sets
// together.
INSTANTIATE_TEST_SUITE_P(
    Descs, PromDescTest,
    ::testing::Values(
        DescCase{"plain", "postfix_hold_count", {}, {}, ""},
        DescCase{"labels", "q", {"queue"}, {{"host", "mx1"}, {"dc", "\xe5\x8c\x97"}}, ""},
        DescCase{"bad name", "postfix-hold", {}, {}, "not a valid metric name"},
        DescCase{"empty name", "", {}, {}, "not a valid metric name"},
        DescCase{"bad variable label", "q", {"a-b"}, {}, "not a valid label name"},
        DescCase{"reserved label", "q", {}, {{"__name__", "x"}}, "not a valid label name"},
        DescCase{"duplicate variable", "q", {"a", "a"}, {}, "duplicate label name"},
        DescCase{
            "variable clashes with constant", "q", {"a"}, {{"a", "x"}}, "duplicate label name"},
        DescCase{"constant value not UTF-8", "q", {}, {{"a", "\xfe"}}, "not valid UTF-8"}),
    [](const auto& info) {
      std::string n = info.param.what;
      for (char& ch : n) {
        // The cast matters because isalnum is undefined for negative char values. "constant value
        // not UTF-8" becomes "constant_value_not_UTF_8".
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

TEST(PromConstMetricTest, CarriesWhatItWasGiven) {
  auto d = NewDesc("queue_messages", "Messages queued", {"queue"}, {});
  Result<Metric> m = NewConstMetric(d, MetricType::kCounter, 2.5, {"hold"});
  ASSERT_TRUE(m.ok()) << m.error().message();
  // This compares pointers: the metric shares the descriptor and does not hold a copy.
  EXPECT_EQ(m.value().desc, d);
  EXPECT_EQ(m.value().type, MetricType::kCounter);
  EXPECT_EQ(m.value().value, 2.5);
  EXPECT_EQ(m.value().label_values, std::vector<std::string>{"hold"});
}

TEST(PromConstMetricTest, FailsOnBadDescriptorOrLabelValues) {
  EXPECT_FALSE(NewConstMetric(NewDesc("bad name", "h", {}, {}), MetricType::kGauge, 1).ok());
  // One variable label is declared and no value is given, so the counts differ. A null descriptor,
  // next, is an ordinary failure too and not a crash.
  EXPECT_FALSE(NewConstMetric(NewDesc("q", "h", {"a"}, {}), MetricType::kGauge, 1).ok());
  EXPECT_FALSE(NewConstMetric(nullptr, MetricType::kGauge, 1).ok());
}

TEST(PromConstMetricDeathTest, MustAbortsOnBadDescriptor) {
  // The statement runs in a child process, and the pattern is matched against what the child
  // writes to standard error.
  EXPECT_DEATH(MustNewConstMetric(NewDesc("bad name", "h", {}, {}), MetricType::kGauge, 1),
               "not a valid metric name");
}

}  // namespace
}  // namespace platform::prom
