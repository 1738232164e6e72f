// A sink that keeps each sample as "name{v1,v2,...}", a histogram by its
// count, for tests to compare whole families.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/prom/prom.h"

namespace mailgauge::maillog {

struct Samples : platform::prom::MetricSink {
  std::map<std::string, double> values;
  void Send(platform::prom::Metric m) override {
    std::string key = m.desc->fq_name() + "{";
    for (const std::string& v : m.label_values) key += v + ",";
    values[key + "}"] = m.histogram ? static_cast<double>(m.histogram->count) : m.value;
  }
  std::map<std::string, double> Family(std::string_view name) const {
    std::map<std::string, double> out;
    for (const auto& [key, value] : values)
      if (key.starts_with(std::string(name) + "{")) out[key] = value;
    return out;
  }
};

}  // namespace mailgauge::maillog
