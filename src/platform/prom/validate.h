// Checks shared by descriptors, constant samples and the gather: classic
// Prometheus metric and label names, UTF-8 label values, and whether a sample
// fits its descriptor.
//
//   if (!IsValidMetricName("queue_size")) ...
//   platform::Error err = CheckMetric(metric);
//
// Pure functions; thread-safe.
#pragma once

#include <string_view>

#include "platform/error/error.h"
#include "platform/prom/prom.h"

namespace platform::prom {

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool IsValidMetricName(std::string_view name);
// [a-zA-Z_][a-zA-Z0-9_]*, and not starting with the reserved "__".
bool IsValidLabelName(std::string_view name);
bool IsValidUtf8(std::string_view text);

// Fails when the sample has no descriptor, its descriptor carries an error,
// its label values do not match the descriptor's variable labels, or
// CheckHistogram fails.
platform::Error CheckMetric(const Metric& metric);

// For a sample with a valid descriptor: fails when histogram data and type
// disagree, or the histogram is not one (see NewConstHistogram).
platform::Error CheckHistogram(const Metric& metric);

}  // namespace platform::prom
