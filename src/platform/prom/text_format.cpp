/*
 * Writes metric families as text by appending to the caller's buffer. AppendText emits the header
 * lines, then one line per plain sample, and passes samples with histogram data to
 * AppendHistogram, which expands each into bucket, sum and count lines. Names and labels go
 * through AppendSeries, numbers through AppendFloat. Metric and label names are written as they
 * come, so they have to be checked beforehand.
 */
#include "platform/prom/text_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace platform::prom {
namespace {

// Escapes backslash and line break, and the double quote when `quote` is set.
void AppendEscaped(std::string& out, std::string_view text, bool quote) {
  // Going byte by byte is fine for UTF-8: the bytes of a multi-byte sequence are all 0x80 or above
  // and cannot equal the characters matched here.
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        out += quote ? "\\\"" : "\"";
        break;
      default:
        out += c;
    }
  }
}

std::string_view TypeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kHistogram:
      return "histogram";
    case MetricType::kUntyped:
      break;
  }
  return "untyped";
}

// `name` with `labels` and then le="`bound`", the way scrapers expect it last.
void AppendBucketSeries(std::string& out, std::string_view name, const Labels& labels,
                        double bound) {
  AppendSeries(out, name, labels);
  if (labels.empty()) {
    out += '{';
  } else {
    // Turns the closing brace into a comma to reopen the list: x{a="1"} becomes x{a="1",le="5"}.
    out.back() = ',';
  }
  out += "le=\"";
  AppendFloat(out, bound);
  out += "\"}";
}

// Needs s.histogram to be set. `name` is one buffer reused for all suffixes; `line` cuts it back
// to the family name first.
void AppendHistogram(std::string& out, std::string_view family, const Sample& s) {
  std::string name(family);
  std::size_t base = name.size();
  auto line = [&](std::string_view suffix, double value) {
    name.resize(base);
    name += suffix;
    AppendSeries(out, name, s.labels);
    out += ' ';
    AppendFloat(out, value);
    out += '\n';
  };
  const Histogram& h = *s.histogram;
  name += "_bucket";
  bool inf_given = false;
  for (const auto& [bound, cumulative] : h.buckets) {
    // Overwritten on each round, so after the loop it tells whether the last bucket was +Inf.
    inf_given = std::isinf(bound) && bound > 0;
    AppendBucketSeries(out, name, s.labels, bound);
    out += ' ';
    AppendFloat(out, static_cast<double>(cumulative));
    out += '\n';
  }
  // The +Inf bucket covers every observation, so it can be made from the count: buckets 1 and 5
  // holding 2 and 3, with a count of 4, gain a +Inf line of 4.
  if (!inf_given) {
    AppendBucketSeries(out, name, s.labels, std::numeric_limits<double>::infinity());
    out += ' ';
    AppendFloat(out, static_cast<double>(h.count));
    out += '\n';
  }
  line("_sum", h.sum);
  line("_count", static_cast<double>(h.count));
}

}  // namespace

void AppendFloat(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (value == 0) {  // -0 as well
    out += '0';
    return;
  }
  // Shortest round-trip digits, as [-]d[.ddd]e±XX.
  char buf[32];
  // The longest result has a sign, 17 digits, a point and a five-character exponent, 24 in all, so
  // buf suffices and no error is checked.
  char* end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
  char* e = std::find(buf, end, 'e');
  int exp = 0;
  // from_chars takes a minus but no plus, hence the skip: "e+03" is read from "03", "e-04" from
  // "-04".
  std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exp);
  if (exp < -4 || exp >= 6) {
    out.append(buf, end);
    return;
  }
  const char* p = buf;
  if (*p == '-') out += *p++;
  char digits[24];
  int n = 0;
  for (; p < e; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  // 2.5e-04 has digits "25" and exp -4: three zeros after the point give 0.00025.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits, static_cast<std::size_t>(n));
  } else if (n <= exp + 1) {
    // 1.2e+03 has digits "12" and exp 3: two zeros are added for 1200.
    out.append(digits, static_cast<std::size_t>(n));
    out.append(static_cast<std::size_t>(exp + 1 - n), '0');
  } else {
    // 1.2345e+02 puts three digits before the point: 123.45.
    out.append(digits, static_cast<std::size_t>(exp + 1));
    out += '.';
    out.append(digits + exp + 1, static_cast<std::size_t>(n - exp - 1));
  }
}

void AppendSeries(std::string& out, std::string_view name, const Labels& labels) {
  out += name;
  if (labels.empty()) return;
  char sep = '{';
  for (const auto& [label, value] : labels) {
    out += sep;
    out += label;
    out += "=\"";
    AppendEscaped(out, value, true);
    out += '"';
    sep = ',';
  }
  out += '}';
}

void AppendText(std::string& out, const MetricFamily& family) {
  if (!family.help.empty()) {
    out += "# HELP ";
    out += family.name;
    out += ' ';
    AppendEscaped(out, family.help, false);
    out += '\n';
  }
  out += "# TYPE ";
  out += family.name;
  out += ' ';
  out += TypeName(family.type);
  out += '\n';
  for (const Sample& s : family.samples) {
    // The presence of histogram data decides here, not family.type; CheckHistogram makes the two
    // agree for gathered samples.
    if (s.histogram) {
      AppendHistogram(out, family.name, s);
      continue;
    }
    AppendSeries(out, family.name, s.labels);
    out += ' ';
    AppendFloat(out, s.value);
    out += '\n';
  }
}

}  // namespace platform::prom
