/*
 * Checks that a registry hands its metrics to a sink in registration order, and that exposing the
 * process-wide registry to a Prometheus registry yields families sorted by name. Small fake
 * metrics supply known values, a recording sink notes the names as they arrive, and a metric that
 * sends nothing shows that silence is allowed on both paths.
 */
#include "exporter/registry.h"

#include <gtest/gtest.h>

namespace mailgauge::exporter {
namespace {

namespace prom = platform::prom;

// The descriptor is built once and shared with each sample sent, so repeated collections report
// the same name and value.
class FixedMetric final : public Metric {
 public:
  FixedMetric(std::string name, double value)
      : desc_(prom::NewDesc(std::move(name), "help", {}, {})), value_(value) {}
  void Collect(prom::MetricSink& sink) override {
    sink.Send(prom::MustNewConstMetric(desc_, prom::MetricType::kGauge, value_));
  }

 private:
  std::shared_ptr<const prom::Desc> desc_;
  double value_;
};

// Emits nothing, as a collector whose queue could not be read.
class SilentMetric final : public Metric {
 public:
  void Collect(prom::MetricSink&) override {}
};

// Appends without sorting or removing duplicates, so names shows the exact order of the Send
// calls.
class RecordingSink final : public prom::MetricSink {
 public:
  void Send(prom::Metric m) override { names.push_back(m.desc->fq_name()); }
  std::vector<std::string> names;
};

TEST(RegistryTest, CollectsInRegistrationOrderFromASnapshot) {
  Registry registry;
  registry.Register(std::make_shared<FixedMetric>("b_metric", 1));
  registry.Register(std::make_shared<SilentMetric>());
  registry.Register(std::make_shared<FixedMetric>("a_metric", 2));
  std::vector<std::shared_ptr<Metric>> snapshot = registry.GetMetrics();
  // Registered after the copy was taken: the snapshot must stay at three, silent metric included,
  // while Collect below still reaches this one.
  registry.Register(std::make_shared<FixedMetric>("c_metric", 3));
  EXPECT_EQ(snapshot.size(), 3u);

  RecordingSink sink;
  registry.Collect(sink);
  EXPECT_EQ(sink.names, (std::vector<std::string>{"b_metric", "a_metric", "c_metric"}));
}

TEST(RegistryTest, RegisteredAsUncheckedCollectorGathersSortedFamilies) {
  // This registry outlives the test, so whatever is added here stays in it for the rest of the
  // process.
  Registry& global = collectorRegistry();
  global.Register(std::make_shared<FixedMetric>("zeta_count", 5));
  global.Register(std::make_shared<SilentMetric>());
  global.Register(std::make_shared<FixedMetric>("alpha_count", 7));

  prom::Registry prometheus;
  RegisterPrometheus(prometheus);
  platform::Result<std::vector<prom::MetricFamily>> families = prometheus.Gather();
  ASSERT_TRUE(families.ok()) << families.error().message();
  ASSERT_EQ(families.value().size(), 2u);  // the silent one leaves no empty family
  // Registered as zeta then alpha, gathered as alpha then zeta: Gather sorts, Registry does not.
  EXPECT_EQ(families.value()[0].name, "alpha_count");
  EXPECT_EQ(families.value()[0].samples.at(0).value, 7);
  EXPECT_EQ(families.value()[1].name, "zeta_count");
}

}  // namespace
}  // namespace mailgauge::exporter
