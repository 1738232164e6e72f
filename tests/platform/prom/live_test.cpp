// Live counters and histograms: what a gather sees, the cap on label
// combinations, escaping, and a reader racing the writer.
#include "platform/prom/live.h"

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

namespace platform::prom {
namespace {

struct Collected : MetricSink {
  std::vector<Metric> metrics;
  void Send(Metric m) override { metrics.push_back(std::move(m)); }
  // Label values joined by "|" -> value.
  std::map<std::string, double> Values() const {
    std::map<std::string, double> out;
    for (const Metric& m : metrics) {
      std::string key;
      for (const std::string& v : m.label_values) key += (key.empty() ? "" : "|") + v;
      out[key] = m.value;
    }
    return out;
  }
};

template <typename Family>
Collected Collect(const Family& family) {
  Collected c;
  family.Collect(c);
  return c;
}

TEST(PromLiveTest, CountersAddUpPerCombination) {
  CounterVec v(NewDesc("rejects_total", "Rejects.", {"stage", "code"}, {}));
  v.Add({"RCPT", "550"});
  v.Add({"RCPT", "550"}, 2);
  v.Add({"DATA", "550"});
  Counter plain(NewDesc("removed_total", "Removed.", {}, {}));
  plain.Add();
  plain.Add(4);

  EXPECT_EQ(Collect(v).Values(), (std::map<std::string, double>{{"DATA|550", 1}, {"RCPT|550", 3}}));
  Collected p = Collect(plain);
  ASSERT_EQ(p.metrics.size(), 1u);
  EXPECT_EQ(p.metrics[0].value, 5);
  EXPECT_EQ(p.metrics[0].type, MetricType::kCounter);
}

// Past the cap, the label with the most distinct values reads "other"; past
// the cap of folded combinations too, every label does. Nothing is lost.
TEST(PromLiveTest, CapFoldsTheMostVariableLabel) {
  CounterVec v(NewDesc("attempts_total", "Attempts.", {"service", "dsn"}, {}));
  for (int i = 0; i < 300; ++i) v.Add({"smtp", "5.1." + std::to_string(i)});
  std::map<std::string, double> got = Collect(v).Values();
  EXPECT_EQ(got.size(), kMaxLabelCombinations + 1);
  EXPECT_EQ(got.at("smtp|other"), 300 - kMaxLabelCombinations);
  EXPECT_EQ(got.at("smtp|5.1.0"), 1);
  EXPECT_FALSE(got.contains("smtp|5.1.299"));

  // New services fold their dsn into "other" until the folded cap, then all.
  for (int i = 0; i < 300; ++i) v.Add({"svc" + std::to_string(i), "4.0.0"});
  got = Collect(v).Values();
  EXPECT_EQ(got.size(), 2 * kMaxLabelCombinations + 1);
  EXPECT_EQ(got.at("svc0|other"), 1);
  EXPECT_EQ(got.at("other|other"), 300 - (kMaxLabelCombinations - 1));
  double total = 0;
  for (const auto& [key, value] : got) total += value;
  EXPECT_EQ(total, 600);
}

// Preferred combinations keep their places under the cap, however many
// others come first, and appear only once they occur.
TEST(PromLiveTest, PreferredCombinationsAreNeverFoldedAheadOfOthers) {
  CounterVec v(NewDesc("attempts_total", "Attempts.", {"service", "status"}, {}));
  constexpr std::size_t kPreferred = 40;
  for (std::size_t i = 0; i < kPreferred; ++i) v.Prefer({"relay" + std::to_string(i), "sent"});
  v.Prefer({"relay0", "sent"});  // named twice, held once
  v.Add({"relay1", "sent"});
  EXPECT_EQ(Collect(v).Values().size(), 1u) << "a preferred one appears when it occurs";
  for (int i = 0; i < 500; ++i) v.Add({"forged" + std::to_string(i), "sent"});
  EXPECT_TRUE(v.Full());
  std::map<std::string, double> got = Collect(v).Values();
  EXPECT_EQ(got.size(), kMaxLabelCombinations - (kPreferred - 1) + 1);
  EXPECT_EQ(got.at("other|sent"), 500 - (kMaxLabelCombinations - kPreferred));
  for (std::size_t i = 0; i < kPreferred; ++i) v.Add({"relay" + std::to_string(i), "sent"});
  got = Collect(v).Values();
  EXPECT_EQ(got.size(), kMaxLabelCombinations + 1);
  EXPECT_EQ(got.at("relay1|sent"), 2);
  EXPECT_EQ(got.at("relay39|sent"), 1);
  EXPECT_EQ(got.at("other|sent"), 500 - (kMaxLabelCombinations - kPreferred));

  // More preferred than the cap holds: they fill it in the order they come,
  // and nothing else gets a place.
  CounterVec w(NewDesc("w_total", "W.", {"service"}, {}));
  for (std::size_t i = 0; i < kMaxLabelCombinations + 10; ++i) w.Prefer({std::to_string(i)});
  w.Add({"forged"});
  EXPECT_TRUE(w.Full());
  for (std::size_t i = 0; i < kMaxLabelCombinations + 10; ++i) w.Add({std::to_string(i)});
  got = Collect(w).Values();
  EXPECT_EQ(got.size(), kMaxLabelCombinations + 1);
  EXPECT_EQ(got.at("other"), 11);
  EXPECT_EQ(got.at("255"), 1);
  EXPECT_FALSE(got.contains("256"));

  CounterVec quiet(NewDesc("q_total", "Q.", {"service"}, {}));
  for (int i = 0; i < 256; ++i) quiet.Add({std::to_string(i)});
  EXPECT_FALSE(quiet.Full()) << "full only once something folds";
}

TEST(PromLiveTest, ValuesAreCutAndEscapedAndGather) {
  auto v = std::make_shared<CounterVec>(NewDesc("x_total", "X.", {"reply"}, {}));
  v->Add({"caf\xc3\xa9"});
  v->Add({"bad\xff\xc0\xaf"});
  v->Add({"bad\\xFF\\xC0\\xAF"});  // the escaped text itself: the same series
  // Hidden characters, which would show as "ab" or "ok": escaped like bad bytes.
  v->Add(
      {"a\xe2\x80\x8b"
       "b"});  // zero-width space
  v->Add({"ab"});
  v->Add(
      {"\xef\xbb\xbf"
       "ok\xe2\x80\xa8"});  // byte-order mark, line separator
  v->Add({"\xc2\xad"});     // soft hyphen alone

  v->Add({std::string(kMaxLabelValueBytes, 'a') + "b"});  // cut to its first bytes
  EXPECT_EQ(Collect(*v).Values(),
            (std::map<std::string, double>{{"bad\\xFF\\xC0\\xAF", 2},
                                           {"caf\xc3\xa9", 1},
                                           {"a\\xE2\\x80\\x8Bb", 1},
                                           {"ab", 1},
                                           {"\\xEF\\xBB\\xBFok\\xE2\\x80\\xA8", 1},
                                           {"\\xC2\\xAD", 1},
                                           {std::string(kMaxLabelValueBytes, 'a'), 1}}));
  struct Wrap : Collector {
    std::shared_ptr<CounterVec> v;
    void Describe(DescSink&) override {}
    void Collect(MetricSink& sink) override { v->Collect(sink); }
  };
  auto wrap = std::make_shared<Wrap>();
  wrap->v = v;
  Registry registry;
  ASSERT_FALSE(registry.Register(wrap));
  Result<std::vector<MetricFamily>> families = registry.Gather();
  ASSERT_TRUE(families.ok()) << families.error().message();
  EXPECT_EQ(families.value()[0].samples.size(), 7u);
}

TEST(PromLiveTest, HistogramBucketsAreCumulative) {
  HistogramVec h(NewDesc("delay_seconds", "Delay.", {"status"}, {}), {0.1, 1, 10});
  for (double v : {0.05, 0.1, 0.5, 3.0, 60.0, std::numeric_limits<double>::quiet_NaN()})
    h.Observe({"sent"}, v);
  h.Observe({"deferred"}, 2);

  Collected c = Collect(h);
  ASSERT_EQ(c.metrics.size(), 2u);
  const Metric& sent = c.metrics[0].label_values[0] == "sent" ? c.metrics[0] : c.metrics[1];
  ASSERT_TRUE(sent.histogram.has_value());
  EXPECT_EQ(sent.histogram->count, 5u);
  EXPECT_DOUBLE_EQ(sent.histogram->sum, 63.65);
  EXPECT_EQ(sent.histogram->buckets, (std::map<double, std::uint64_t>{{0.1, 2}, {1, 3}, {10, 4}}));
}

TEST(PromLiveTest, ExponentialBucketsReachTheirEnd) {
  std::vector<double> b = ExponentialBuckets(0.1, 2, 23);
  EXPECT_DOUBLE_EQ(b.front(), 0.1);
  EXPECT_NEAR(b.back(), 0.1 * std::pow(2, 22), 1e-6);
}

// A gather during updates sees counts that only grow and histograms that pass
// their own checks; at the end, every update.
TEST(PromLiveTest, ReadersRaceTheWriter) {
  CounterVec v(NewDesc("lines_total", "Lines.", {"service"}, {}));
  HistogramVec h(NewDesc("delay_seconds", "Delay.", {"service"}, {}), {1, 10});
  constexpr int kUpdates = 20000;
  std::thread writer([&] {
    for (int i = 0; i < kUpdates; ++i) {
      std::string_view service = i % 3 == 0 ? "smtp" : (i % 3 == 1 ? "local" : "pipe");
      v.Add({service});
      h.Observe({service}, i % 20);
    }
  });
  double last_total = 0;
  for (int round = 0; round < 200; ++round) {
    double total = 0;
    for (const auto& [key, value] : Collect(v).Values()) total += value;
    EXPECT_GE(total, last_total);
    last_total = total;
    Collect(h);  // aborts on an inconsistent histogram
  }
  writer.join();
  double total = 0;
  for (const auto& [key, value] : Collect(v).Values()) total += value;
  EXPECT_EQ(total, kUpdates);
  std::uint64_t count = 0;
  for (const Metric& m : Collect(h).metrics) count += m.histogram->count;
  EXPECT_EQ(count, static_cast<std::uint64_t>(kUpdates));
}

}  // namespace
}  // namespace platform::prom
