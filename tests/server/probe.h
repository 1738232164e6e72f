// A collector for the metrics registry of a test server: one gauge "probe"
// per gather, and a count of the gathers, so a test sees whether the
// exposition ran.
#pragma once

#include <atomic>
#include <cstdlib>
#include <memory>

#include "platform/prom/prom.h"

namespace testsupport {

class Probe final : public platform::prom::Collector {
 public:
  // Registers a new probe into `registry`.
  static std::shared_ptr<Probe> Into(platform::prom::Registry& registry) {
    auto probe = std::make_shared<Probe>();
    if (platform::Error err = registry.Register(probe)) std::abort();
    return probe;
  }

  void Describe(platform::prom::DescSink&) override {}  // unchecked
  void Collect(platform::prom::MetricSink& sink) override {
    ++gathers;
    sink.Send(platform::prom::MustNewConstMetric(desc_, platform::prom::MetricType::kGauge, 1));
  }

  std::atomic<int> gathers{0};

 private:
  std::shared_ptr<const platform::prom::Desc> desc_ =
      platform::prom::NewDesc("probe", "Whether the exposition ran.", {}, {});
};

}  // namespace testsupport
