// Histograms from the constant sample to every wire form, judged by promtool
// and protoc.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "platform/prom/encoder.h"
#include "platform/prom/text_format.h"
#include "platform/prom/validate.h"
#include "test_util.h"

namespace platform::prom {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// One input that NewConstHistogram must refuse. The map goes from a bucket's upper bound to its
// cumulative count, and error is a piece of the message the refusal must carry, not the whole
// text.
struct BadHistogramCase {
  const char* what;
  std::shared_ptr<const Desc> desc;
  std::uint64_t count;
  std::map<double, std::uint64_t> buckets;
  const char* error;
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of BadHistogramCase.
// Without it a failure would print the struct as raw bytes.
void PrintTo(const BadHistogramCase& c, std::ostream* os) { *os << c.what; }

class PromBadHistogramTest : public ::testing::TestWithParam<BadHistogramCase> {};

TEST_P(PromBadHistogramTest, IsRefused) {
  const BadHistogramCase& c = GetParam();
  // One value per variable label keeps the label count right, so that a refusal comes from the
  // fault under test and not from a mismatch. The "le variable" case gets one "x", the others get
  // none.
  std::vector<std::string> values(c.desc->variable_labels().size(), "x");
  Result<Metric> m = NewConstHistogram(c.desc, c.count, 1.5, c.buckets, values);
  ASSERT_FALSE(m.ok());
  // Matching the message as well keeps a case from passing because it was refused for some other
  // reason.
  EXPECT_NE(m.error().message().find(c.error), std::string::npos) << m.error().message();
}

// In "falling", bound 2 holds 2 observations after bound 1 held 3. In "above count", a bucket of 3
// exceeds the total of 2. An explicit +Inf bucket must equal the count, so 4 against 5 fails. NaN
// has no order under the map's less-than, so that case keeps to a single entry.
INSTANTIATE_TEST_SUITE_P(
    Cases, PromBadHistogramTest,
    ::testing::Values(
        BadHistogramCase{"falling", NewDesc("h", "", {}, {}), 5, {{1, 3}, {2, 2}}, "cumulative"},
        BadHistogramCase{"above count", NewDesc("h", "", {}, {}), 2, {{1, 3}}, "cumulative"},
        BadHistogramCase{"inf not count", NewDesc("h", "", {}, {}), 5, {{kInf, 4}}, "+Inf"},
        BadHistogramCase{"nan bound", NewDesc("h", "", {}, {}), 5, {{std::nan(""), 1}}, "NaN"},
        BadHistogramCase{"le variable", NewDesc("h", "", {"le"}, {}), 0, {}, "reserved"},
        BadHistogramCase{"le constant", NewDesc("h", "", {}, {{"le", "1"}}), 0, {}, "reserved"},
        BadHistogramCase{"bad name", NewDesc("h-1", "", {}, {}), 0, {}, "not a valid"}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so "above count" becomes
      // "above_count". Only spaces are replaced here, so a new case must not use other punctuation
      // in what.
      std::string n = info.param.what;
      for (char& ch : n) {
        if (ch == ' ') ch = '_';
      }
      return n;
    });

TEST(PromHistogramTest, TypeAndDataMustAgree) {
  auto d = NewDesc("h", "", {}, {});
  // A plain number cannot stand for a histogram, so this constructor refuses the type outright.
  EXPECT_FALSE(NewConstMetric(d, MetricType::kHistogram, 1).ok());
  Metric gauge = MustNewConstMetric(d, MetricType::kGauge, 1);
  gauge.histogram = Histogram{};
  // A true result means an error was found. The check works both ways: buckets on a gauge are an
  // error, and a gauge without them passes below.
  EXPECT_TRUE(CheckHistogram(gauge)) << "a gauge carrying buckets passed";
  EXPECT_FALSE(CheckHistogram(MustNewConstMetric(d, MetricType::kGauge, 1)));

  // A family that lost its buckets on the way is refused, not written as a
  // plain sample under a histogram TYPE line.
  for (Format f : {Format::kText, Format::kProtoDelimited}) {
    Encoder encoder(f);
    // The text already in the buffer shows that a refused Append leaves its output exactly as it
    // was.
    std::string out = "kept";
    EXPECT_TRUE(encoder.Append(out, {"h", "", MetricType::kHistogram, {{{}, 3}}}));
    EXPECT_EQ(out, "kept");
  }
}

// The qshape-like buckets with an observation count past a million, labels,
// and an explicit +Inf bucket in the second sample.
MetricFamily AgeFamily() {
  auto d = NewDesc("queue_age_seconds", "Age of queued messages.", {"queue"}, {});
  // The count of 1234567 lies above the last finite bucket, so 234567 observations show up only
  // under +Inf. Numbers this large also bring out the exponent form in the text.
  Metric deferred =
      NewConstHistogram(d, 1234567, 0.25, {{300, 0}, {600, 12}, {1e6, 1000000}}, {"deferred"})
          .value();
  // The explicit +Inf bucket equals the count of 2, as the checks demand, and the text must still
  // show a single +Inf line for this sample.
  Metric hold = NewConstHistogram(d, 2, 900.5, {{300, 1}, {kInf, 2}}, {"hold"}).value();
  return {
      d->fq_name(),
      d->help(),
      MetricType::kHistogram,
      {{{{"queue", "deferred"}}, 0, deferred.histogram}, {{{"queue", "hold"}}, 0, hold.histogram}}};
}

TEST(PromHistogramTest, TextForm) {
  std::string out;
  AppendText(out, AgeFamily());
  // The second family goes into the same buffer and has neither labels nor observations: le then
  // stands alone in the braces, and the sum and count lines have no braces at all.
  AppendText(
      out,
      {"plain_seconds", "Plain.", MetricType::kHistogram, {{{}, 0, Histogram{{{0.5, 0}}, 0, 0}}}});
  EXPECT_EQ(out,
            "# HELP queue_age_seconds Age of queued messages.\n"
            "# TYPE queue_age_seconds histogram\n"
            "queue_age_seconds_bucket{queue=\"deferred\",le=\"300\"} 0\n"
            "queue_age_seconds_bucket{queue=\"deferred\",le=\"600\"} 12\n"
            "queue_age_seconds_bucket{queue=\"deferred\",le=\"1e+06\"} 1e+06\n"
            "queue_age_seconds_bucket{queue=\"deferred\",le=\"+Inf\"} 1.234567e+06\n"
            "queue_age_seconds_sum{queue=\"deferred\"} 0.25\n"
            "queue_age_seconds_count{queue=\"deferred\"} 1.234567e+06\n"
            "queue_age_seconds_bucket{queue=\"hold\",le=\"300\"} 1\n"
            "queue_age_seconds_bucket{queue=\"hold\",le=\"+Inf\"} 2\n"
            "queue_age_seconds_sum{queue=\"hold\"} 900.5\n"
            "queue_age_seconds_count{queue=\"hold\"} 2\n"
            "# HELP plain_seconds Plain.\n"
            "# TYPE plain_seconds histogram\n"
            "plain_seconds_bucket{le=\"0.5\"} 0\n"
            "plain_seconds_bucket{le=\"+Inf\"} 0\n"
            "plain_seconds_sum 0\n"
            "plain_seconds_count 0\n");

  testing::TempDir dir;
  // The tool must be on the path. Its output has to be empty as well as its status zero, so a mere
  // lint remark fails the test.
  testing::ToolResult r = testing::Run("promtool check metrics < " + dir.Write("metrics.txt", out));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
}

TEST(PromHistogramTest, ProtocolBufferForms) {
  MetricFamily family = AgeFamily();
  family.samples.resize(1);
  // Two small buckets and a matching count of 12 keep the histogram valid and the message under
  // 128 bytes, which the one-byte length prefix below relies on.
  family.samples[0].histogram->buckets = {{300, 0}, {600, 12}};
  family.samples[0].histogram->count = 12;
  Encoder delimited(Format::kProtoDelimited);
  std::string binary;
  ASSERT_FALSE(delimited.Append(binary, family));
  ASSERT_FALSE(binary.empty());
  // The prefix is a varint, which takes one byte up to 127. What follows it is the bare message,
  // the reference for the rest of this test.
  ASSERT_EQ(static_cast<std::size_t>(binary[0]), binary.size() - 1) << "one-byte length prefix";
  std::string message = binary.substr(1);

  testing::TempDir dir;
  // Public field numbers: type HISTOGRAM 4, Metric.histogram 7, Histogram
  // sample_count 1, sample_sum 2, bucket 3; Bucket cumulative_count 1,
  // upper_bound 2.
  testing::ToolResult raw = testing::Run("protoc --decode_raw < " + dir.Write("h.bin", message));
  EXPECT_EQ(raw.status, 0) << raw.output;
  // Doubles appear as their IEEE 754 bits: 0x3fd0000000000000 is 0.25, 0x4072c00000000000 is 300
  // and 0x4082c00000000000 is 600. Unlike the text form, no +Inf bucket is added, and a zero count
  // is still written.
  EXPECT_EQ(raw.output,
            "1: \"queue_age_seconds\"\n2: \"Age of queued messages.\"\n3: 4\n"
            "4 {\n  1 {\n    1: \"queue\"\n    2: \"deferred\"\n  }\n"
            "  7 {\n    1: 12\n    2: 0x3fd0000000000000\n"
            "    3 {\n      1: 0\n      2: 0x4072c00000000000\n    }\n"
            "    3 {\n      1: 12\n      2: 0x4082c00000000000\n    }\n  }\n}\n");

  // PROM_PROTO_DIR must be a string literal set by the build, since it is joined to its neighbours
  // at compile time.
  const std::string protoc = "protoc -I" PROM_PROTO_DIR " metrics.proto";
  for (Format format : {Format::kProtoText, Format::kProtoCompactText}) {
    Encoder encoder(format);
    std::string text;
    ASSERT_FALSE(encoder.Append(text, family));
    std::string out = dir.Path("back.bin");
    // The text forms are judged by round trip: protoc turns each back into binary, which must
    // equal the delimited encoder's message byte for byte.
    testing::ToolResult r = testing::Run(protoc + " --encode=io.prometheus.client.MetricFamily < " +
                                         dir.Write("h.txt", text) + " > " + out);
    ASSERT_EQ(r.status, 0) << r.output << text;
    EXPECT_EQ(testing::ReadFile(out), message) << text;
  }
}

}  // namespace
}  // namespace platform::prom
