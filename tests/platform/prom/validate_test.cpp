/*
 * Checks the rules for names and for samples before they are exposed. Each name goes through both
 * the metric and the label check, because the two accept different sets. Samples are then matched
 * against their descriptor, with a fragment of the message expected for each fault.
 */
#include "platform/prom/validate.h"

#include <gtest/gtest.h>

namespace platform::prom {
namespace {

struct NameCase {
  std::string name;
  bool metric_ok;
  bool label_ok;
};

// The quotes keep the empty name and names with spaces readable in failure output.
void PrintTo(const NameCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

class PromNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(PromNameTest, Validity) {
  EXPECT_EQ(IsValidMetricName(GetParam().name), GetParam().metric_ok);
  EXPECT_EQ(IsValidLabelName(GetParam().name), GetParam().label_ok);
}

// Three names pass only as metric names: two contain a colon, and "__name__" starts with two
// underscores, a prefix reserved among label names; the single one in "_x" is fine. The last name
// ends in a UTF-8 "é", so letters outside ASCII are refused.
INSTANTIATE_TEST_SUITE_P(
    Names, PromNameTest,
    ::testing::Values(NameCase{"postfix_hold_count", true, true}, NameCase{"_x", true, true},
                      NameCase{"A9", true, true}, NameCase{"job:rate5m", true, false},
                      NameCase{":x", true, false}, NameCase{"__name__", true, false},
                      NameCase{"9lives", false, false}, NameCase{"", false, false},
                      NameCase{"a-b", false, false}, NameCase{"a b", false, false},
                      NameCase{"a.b", false, false}, NameCase{"caf\xc3\xa9", false, false}));

TEST(PromCheckMetricTest, RejectsSamplesThatDoNotFitTheirDescriptor) {
  // One variable label, so exactly one value fits: none or two must fail.
  auto labelled = NewDesc("queue_messages", "h", {"queue"}, {});
  struct Case {
    const char* what;
    Metric metric;
    const char* message_part;
  } cases[] = {
      {"no descriptor", Metric{nullptr, MetricType::kGauge, 1, {}}, "no descriptor"},
      {"bad descriptor", Metric{NewDesc("bad-name", "h", {}, {}), MetricType::kGauge, 1, {}},
       "not a valid metric name"},
      {"too few values", Metric{labelled, MetricType::kGauge, 1, {}}, "expects 1 label values"},
      {"too many values", Metric{labelled, MetricType::kGauge, 1, {"a", "b"}}, "got 2"},
      {"bad UTF-8", Metric{labelled, MetricType::kGauge, 1, {"\xff"}}, "not valid UTF-8"},
  };
  for (const Case& c : cases) {
    platform::Error err = CheckMetric(c.metric);
    EXPECT_NE(err.message().find(c.message_part), std::string::npos)
        << c.what << ": " << err.message();
  }
  // The same descriptor with one proper value passes, so the errors above come from the faults
  // themselves.
  EXPECT_FALSE(CheckMetric(Metric{labelled, MetricType::kGauge, 1, {"hold"}}));
}

}  // namespace
}  // namespace platform::prom
