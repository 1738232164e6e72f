/*
 * Builds metric descriptors and checks their names and labels. NewDesc fills a descriptor, has
 * Validate inspect it and stores the outcome inside it, so a bad descriptor is still returned,
 * carrying its error.
 */
#include "platform/prom/prom.h"

#include <set>

#include <fmt/format.h>

#include "platform/prom/validate.h"
#include "platform/text/text.h"

namespace platform::prom {
namespace {

// Stops at the first problem, in the order metric name, constant labels, variable labels. The {:?}
// format quotes and escapes the offending text, which keeps odd bytes readable in the message.
platform::Error Validate(const Desc& d) {
  if (!IsValidMetricName(d.fq_name())) {
    return platform::Error(fmt::format("{:?} is not a valid metric name", d.fq_name()));
  }
  // Shared by both loops, so a constant label "zone" and a variable label "zone" count as
  // duplicates.
  std::set<std::string_view> seen;
  auto check_label = [&](std::string_view label) -> platform::Error {
    if (!IsValidLabelName(label)) {
      return platform::Error(
          fmt::format("{:?} is not a valid label name for metric {:?}", label, d.fq_name()));
    }
    if (!seen.insert(label).second) {
      return platform::Error(
          fmt::format("duplicate label name {:?} in metric {:?}", label, d.fq_name()));
    }
    return {};
  };
  for (const auto& [name, value] : d.const_labels()) {
    if (platform::Error err = check_label(name)) return err;
    if (!platform::text::IsValidUtf8(value)) {
      return platform::Error(
          fmt::format("value of label {:?} in metric {:?} is not valid UTF-8", name, d.fq_name()));
    }
  }
  // Only names are checked here, as variable labels have no values yet.
  for (const std::string& name : d.variable_labels()) {
    if (platform::Error err = check_label(name)) return err;
  }
  return {};
}

}  // namespace

std::shared_ptr<const Desc> NewDesc(std::string fq_name, std::string help,
                                    std::vector<std::string> variable_labels, Labels const_labels) {
  Desc d;
  d.fq_name_ = std::move(fq_name);
  d.help_ = std::move(help);
  d.variable_labels_ = std::move(variable_labels);
  d.const_labels_ = std::move(const_labels);
  // Must follow the assignments above, since Validate reads the finished fields. The messages are
  // formatted copies, so moving `d` afterwards does not affect them.
  d.error_ = Validate(d);
  // The default constructor is private; the implicit move constructor is not.
  return std::make_shared<const Desc>(std::move(d));
}

}  // namespace platform::prom
