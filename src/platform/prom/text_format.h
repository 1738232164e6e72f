// The Prometheus text exposition format 0.0.4.
//
//   std::string out;
//   AppendText(out, family);   // "# HELP ...\n# TYPE ... gauge\nname 1.5\n"
//
// Every function appends to `out`, so one buffer serves a whole scrape.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "platform/prom/prom.h"

namespace platform::prom {

// A sample value as the format wants it: "0", "1", "+Inf", "-Inf", "NaN", or
// the shortest decimal that reads back to the same double, in exponent form
// (at least two exponent digits) when the decimal exponent is below -4 or at
// least 6: 999999, 1.234567e+06, 1e-05, 0.0001.
void AppendFloat(std::string& out, double value);

// `name` followed by the labels as {a="x",b="y"}, values escaped; just the
// name when there are no labels.
void AppendSeries(std::string& out, std::string_view name, const Labels& labels);

// HELP (when the help text is not empty), TYPE and one line per sample.
void AppendText(std::string& out, const MetricFamily& family);

}  // namespace platform::prom
