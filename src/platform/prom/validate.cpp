/*
 * Checks names, label text and whole samples, stopping at the first problem. CheckMetric goes from
 * the descriptor to the label values and ends in CheckHistogram, and later steps rely on earlier
 * ones having passed. CheckHistogram dereferences the descriptor unchecked, so a direct caller
 * must supply a sample that has one.
 */
#include "platform/prom/validate.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace platform::prom {
namespace {

// Plain ranges instead of isalpha, whose answer depends on the locale and which is undefined for
// negative char values.
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool IsValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = IsAsciiLetter(c) || c == '_' || c == ':' || (i > 0 && IsDigit(c));
    if (!ok) return false;
  }
  return true;
}

bool IsValidLabelName(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = IsAsciiLetter(c) || c == '_' || (i > 0 && IsDigit(c));
    if (!ok) return false;
  }
  return true;
}

// Reads the sequence length from the lead byte, then gathers six bits from each following byte.
// Empty text is valid.
bool IsValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    int len = 0;
    char32_t cp = 0;
    // The smallest code point that needs this length: C0 80 decodes to 0, below 0x80, and is
    // refused as overlong.
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
      // For C3 A9, the lead gives 3 and the next byte 0x29, so cp becomes (3 << 6) | 0x29 = 0xE9.
      len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
      // A continuation byte with no lead before it, or a byte from 0xF8 up.
      return false;
    }
    // Keeps the reads at i + k inside the text when a sequence is cut short at the end.
    if (text.size() - i < static_cast<std::size_t>(len)) return false;
    for (int k = 1; k < len; ++k) {
      auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and code points past U+10FFFF.
    if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    i += len;
  }
  return true;
}

platform::Error CheckMetric(const Metric& metric) {
  if (!metric.desc) return platform::Error("metric has no descriptor");
  const Desc& desc = *metric.desc;
  // A descriptor that carries an error is reported as such before its labels are looked at.
  if (desc.error()) return desc.error();
  // The loop below and Gatherer::Send index both lists with the same i, so the sizes must match
  // first.
  if (metric.label_values.size() != desc.variable_labels().size()) {
    return platform::Error(fmt::format("metric {:?} expects {} label values, got {}",
                                       desc.fq_name(), desc.variable_labels().size(),
                                       metric.label_values.size()));
  }
  for (std::size_t i = 0; i < metric.label_values.size(); ++i) {
    if (!IsValidUtf8(metric.label_values[i])) {
      return platform::Error(fmt::format("metric {:?}: value of label {:?} is not valid UTF-8",
                                         desc.fq_name(), desc.variable_labels()[i]));
    }
  }
  return CheckHistogram(metric);
}

platform::Error CheckHistogram(const Metric& metric) {
  const std::string& name = metric.desc->fq_name();
  bool is_histogram = metric.type == MetricType::kHistogram;
  // Both or neither: past this check, a histogram type guarantees that the data is there to
  // dereference.
  if (is_histogram != metric.histogram.has_value()) {
    return platform::Error(fmt::format("metric {:?}: histogram data and type disagree", name));
  }
  if (!is_histogram) return {};
  const Desc& desc = *metric.desc;
  // The text format adds its own le to each bucket line, so a label of that name would appear
  // twice.
  bool le = desc.const_labels().contains("le") ||
            std::find(desc.variable_labels().begin(), desc.variable_labels().end(), "le") !=
                desc.variable_labels().end();
  if (le) {
    return platform::Error(fmt::format("histogram {:?} uses the reserved label \"le\"", name));
  }
  const Histogram& h = *metric.histogram;
  std::uint64_t previous = 0;
  for (const auto& [bound, cumulative] : h.buckets) {
    if (std::isnan(bound)) {
      return platform::Error(fmt::format("histogram {:?} has a NaN bucket bound", name));
    }
    // Each bucket includes the ones before it: with a count of 6, holding 2, 5, 5 passes, while 2,
    // 1 or 2, 7 fails.
    if (cumulative < previous || cumulative > h.count) {
      return platform::Error(
          fmt::format("histogram {:?}: bucket {} holds {}, not cumulative within a count of {}",
                      name, bound, cumulative, h.count));
    }
    // A +Inf bucket is optional, but when given it must equal the count, since no observation lies
    // above it.
    if (std::isinf(bound) && bound > 0 && cumulative != h.count) {
      return platform::Error(fmt::format("histogram {:?}: +Inf bucket {} differs from count {}",
                                         name, cumulative, h.count));
    }
    previous = cumulative;
  }
  return {};
}

}  // namespace platform::prom
