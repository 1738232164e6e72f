/*
 * Drives a metric registry from registration to gathering and checks the families or the error
 * text that come back. Collectors with fixed samples are registered first, and Gather then
 * collects from them, so most faults show up in its result and not at registration. Register
 * returns an error that tests false on success, which is why ASSERT_FALSE around it means
 * "accepted". One parameterised suite runs a setup function per fault, and the last test mixes
 * registration with gathering on several threads.
 */
#include "platform/prom/prom.h"

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "test_util.h"

namespace platform::prom {
namespace {

using testing::Gauge;
using testing::Static;

std::vector<std::string> Names(const std::vector<MetricFamily>& families) {
  std::vector<std::string> names;
  for (const MetricFamily& f : families) names.push_back(f.name);
  return names;
}

// The two queue_messages samples come from different collectors and must end up in one family.
// They are sent as "hold" then "defer" but expected as "defer" then "hold", so samples are ordered
// by their labels and not by arrival.
TEST(PromRegistryTest, GatherGroupsSortsAndDropsEmpty) {
  // The descriptor has one variable label, "queue", and one constant label, host="mx1". A sample
  // passes a value for the variable one only, yet its gathered labels hold both.
  auto queue = NewDesc("queue_messages", "Messages queued", {"queue"}, {{"host", "mx1"}});
  Registry reg;
  ASSERT_FALSE(reg.Register(Static({
      MustNewConstMetric(queue, MetricType::kGauge, 7, {"hold"}),
      Gauge("b_second", "B", 2),
  })));
  ASSERT_FALSE(reg.Register(Static({})));  // sends nothing: no family
  ASSERT_FALSE(reg.Register(Static({
      Gauge("a_first", "A", 1),
      MustNewConstMetric(queue, MetricType::kGauge, 3, {"defer"}),
      Gauge("Z_upper", "Z", 26),  // byte order puts upper case first
      Gauge("a:colon", "colon", 0),
  })));

  Result<std::vector<MetricFamily>> got = reg.Gather();
  ASSERT_TRUE(got.ok()) << got.error().message();
  // In byte order ':' (0x3A) comes before '_' (0x5F), so "a:colon" precedes "a_first", and 'Z'
  // (0x5A) precedes 'a' (0x61). "queue_messages" sorts last, which is what back() below relies on.
  EXPECT_EQ(Names(got.value()), (std::vector<std::string>{"Z_upper", "a:colon", "a_first",
                                                          "b_second", "queue_messages"}));
  const MetricFamily& q = got.value().back();
  EXPECT_EQ(q.help, "Messages queued");
  EXPECT_EQ(q.type, MetricType::kGauge);
  ASSERT_EQ(q.samples.size(), 2u);
  EXPECT_EQ(q.samples[0].labels, (Labels{{"host", "mx1"}, {"queue", "defer"}}));
  EXPECT_EQ(q.samples[0].value, 3);
  EXPECT_EQ(q.samples[1].labels, (Labels{{"host", "mx1"}, {"queue", "hold"}}));
  EXPECT_EQ(q.samples[1].value, 7);
}

TEST(PromRegistryTest, EmptyRegistryGathersNothing) {
  Registry reg;
  Result<std::vector<MetricFamily>> got = reg.Gather();
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got.value().empty());
}

// An unchecked collector describes nothing, so Register has no names to compare and takes the same
// one twice. The clash appears when both registrations send the same series: the first sample
// passes and the second is reported, hence one error.
TEST(PromRegistryTest, UncheckedCollectorIsAcceptedTwiceAndThenGathersDuplicates) {
  Registry reg;
  auto c = Static({Gauge("postfix_hold_count", "Number of messages in hold queue", 1)});
  ASSERT_FALSE(reg.Register(c));
  ASSERT_FALSE(reg.Register(c));
  Result<std::vector<MetricFamily>> got = reg.Gather();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "1 error(s) occurred:\n* collected metric postfix_hold_count was collected before "
            "with the same name and label values");
}

// Describes nothing, so registration accepts it; the exception is raised only when a gather calls
// Collect. The test expects its text inside the returned error, not an exception leaving Gather.
class ThrowingCollector : public Collector {
 public:
  void Describe(DescSink&) override {}
  void Collect(MetricSink&) override { throw std::runtime_error("disk on fire"); }
};

// One fault: `setup` fills a new registry with it, and `message_part` is a fragment that the
// gather's error must contain. `what` also becomes part of the test's name.
struct GatherErrorCase {
  const char* what;
  std::function<void(Registry&)> setup;
  const char* message_part;
};

class PromGatherErrorTest : public ::testing::TestWithParam<GatherErrorCase> {};

TEST_P(PromGatherErrorTest, FailsTheGather) {
  Registry reg;
  GetParam().setup(reg);
  Result<std::vector<MetricFamily>> got = reg.Gather();
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find(GetParam().message_part), std::string::npos)
      << got.error().message();
}

// Has static storage so that the captureless lambdas below can use it. They run inside the test
// body, after this has been initialised.
auto labelled = NewDesc("q", "h", {"queue"}, {});

INSTANTIATE_TEST_SUITE_P(
    Cases, PromGatherErrorTest,
    ::testing::Values(
        GatherErrorCase{"duplicate labelled sample",
                        [](Registry& r) {
                          (void)r.Register(
                              Static({MustNewConstMetric(labelled, MetricType::kGauge, 1, {"a"}),
                                      MustNewConstMetric(labelled, MetricType::kGauge, 2, {"b"}),
                                      MustNewConstMetric(labelled, MetricType::kGauge, 3, {"a"})}));
                        },
                        "q{queue=\"a\"} was collected before"},
        GatherErrorCase{"help differs",
                        [](Registry& r) {
                          (void)r.Register(Static({Gauge("x", "one", 1)}));
                          (void)r.Register(Static({MustNewConstMetric(
                              NewDesc("x", "two", {"l"}, {}), MetricType::kGauge, 1, {"v"})}));
                        },
                        "disagrees"},
        GatherErrorCase{"type differs",
                        [](Registry& r) {
                          // Both samples share this descriptor, so their help and label names
                          // agree, and their values "a" and "b" keep them from being duplicates.
                          // That leaves the type as the sole disagreement.
                          auto d = NewDesc("x", "h", {"l"}, {});
                          (void)r.Register(
                              Static({MustNewConstMetric(d, MetricType::kGauge, 1, {"a"}),
                                      MustNewConstMetric(d, MetricType::kCounter, 1, {"b"})}));
                        },
                        "disagrees"},
        GatherErrorCase{"invalid descriptor",
                        [](Registry& r) {
                          (void)r.Register(Static({Metric{
                              NewDesc("bad name", "h", {}, {}), MetricType::kGauge, 1, {}}}));
                        },
                        "not a valid metric name"},
        GatherErrorCase{"label values missing",
                        [](Registry& r) {
                          (void)r.Register(Static({Metric{labelled, MetricType::kGauge, 1, {}}}));
                        },
                        "expects 1 label values"},
        GatherErrorCase{
            "collector throws",
            [](Registry& r) { (void)r.Register(std::make_shared<ThrowingCollector>()); },
            "disk on fire"}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores here, so "help differs" becomes
      // "help_differs". Only spaces are replaced: a new `what` must hold no other punctuation and
      // stay unique.
      std::string n = info.param.what;
      for (char& ch : n) {
        if (ch == ' ') ch = '_';
      }
      return n;
    });

// Only unchecked collectors exist here: one that describes anything is
// refused, not quietly left unchecked.
TEST(PromRegistryTest, RefusesDescribingCollector) {
  auto d = NewDesc("described", "h", {}, {});
  Registry reg;
  platform::Error err = reg.Register(Static({Gauge("described", "h", 1)}, {d}));
  EXPECT_EQ(err.message(), "collector describes metrics; only unchecked collectors are supported");
  // The refused collector must not have been kept: its sample would otherwise appear as a family
  // here.
  Result<std::vector<MetricFamily>> got = reg.Gather();
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got.value().empty());
}

TEST(PromRegistryTest, RejectsNullCollector) {
  Registry reg;
  EXPECT_TRUE(reg.Register(nullptr));
}

TEST(PromRegistryTest, GathersWhileOthersRegisterAndGather) {
  Registry reg;
  ASSERT_FALSE(reg.Register(Static({Gauge("base", "h", 1)})));
  // The gathering threads only count failures; the main thread checks the total once they are
  // done.
  std::atomic<int> failures{0};
  {
    // Each jthread joins in its destructor, so the end of this block waits for all four gatherers
    // before `failures` is read. The registry is declared outside the block and therefore outlives
    // them.
    std::vector<std::jthread> gatherers;
    for (int t = 0; t < 4; ++t) {
      gatherers.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          Result<std::vector<MetricFamily>> g = reg.Gather();
          // "base" is registered before the threads start and sorts ahead of "extra_...", so it
          // must be the first family however many registrations a gather has seen.
          if (!g.ok() || g.value().empty() || g.value()[0].name != "base") ++failures;
        }
      });
    }
    for (int i = 0; i < 50; ++i) {
      // The index makes each name unique; a repeated one would make the gathers fail as
      // duplicates.
      EXPECT_FALSE(reg.Register(Static({Gauge("extra_" + std::to_string(i), "h", i)})));
    }
  }
  EXPECT_EQ(failures, 0);
  Result<std::vector<MetricFamily>> all = reg.Gather();
  ASSERT_TRUE(all.ok());
  // 50 extras plus "base".
  EXPECT_EQ(all.value().size(), 51u);
}

}  // namespace
}  // namespace platform::prom
