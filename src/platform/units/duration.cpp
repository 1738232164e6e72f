/*
 * Converts between text and a signed count of nanoseconds. Both directions work on an unsigned
 * magnitude and handle the sign apart, because the most negative count has no positive
 * counterpart. Parsing takes one number and its unit per pass and adds them to a total; formatting
 * picks the units from the size of the magnitude and leaves the decimals to AppendFraction.
 */
#include "platform/units/duration.h"

#include <array>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace platform::units {
namespace {

constexpr std::uint64_t kNanosecond = 1;
constexpr std::uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr std::uint64_t kSecond = 1000 * kMillisecond;
constexpr std::uint64_t kMinute = 60 * kSecond;
constexpr std::uint64_t kHour = 60 * kMinute;
// The magnitude of the most negative count; positive counts stop one short.
constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;

struct Unit {
  std::string_view name;
  std::uint64_t nanoseconds;
};

// Both micro signs: U+00B5 and the Greek letter U+03BC.
constexpr std::array<Unit, 8> kUnits{{{"ns", kNanosecond},
                                      {"us", kMicrosecond},
                                      {"\u00b5s", kMicrosecond},
                                      {"\u03bcs", kMicrosecond},
                                      {"ms", kMillisecond},
                                      {"s", kSecond},
                                      {"m", kMinute},
                                      {"h", kHour}}};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The debug format quotes the input and escapes control characters in the message.
Error Invalid(std::string_view text) { return Error(fmt::format("invalid duration {:?}", text)); }
Error OutOfRange(std::string_view text) {
  return Error(fmt::format("duration {:?} out of range", text));
}

// Appends `v` with `digits` decimal places, trailing zeros (and a bare
// point) left out.
void AppendFraction(std::string& out, std::uint64_t v, int digits) {
  // 1500 with 3 digits splits into 1 and 500, giving "1.5"; with 0 digits the scale is 1 and no
  // fraction can arise.
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  out += fmt::format("{}", v / scale);
  std::uint64_t frac = v % scale;
  if (frac == 0) return;
  // Padding keeps the leading zeros: 1050 with 3 digits has the fraction 50, written "050" and cut
  // to "05", so "1.05".
  std::string text = fmt::format("{:0{}}", frac, digits);
  text.erase(text.find_last_not_of('0') + 1);
  out += '.';
  out += text;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return Invalid(text);

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!IsDigit(s.front()) && s.front() != '.') return Invalid(text);

    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Checked before the multiplication, so that ten times the value plus a digit still fits 64
      // unsigned bits; the test after it applies the exact limit.
      if (whole > kMaxMagnitude / 10) return OutOfRange(text);
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (whole > kMaxMagnitude) return OutOfRange(text);
    }
    bool has_whole = i > 0;

    // Digits past what fits no longer change the value; they are skipped.
    std::uint64_t frac = 0;
    double scale = 1;
    bool has_frac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      bool exhausted = false;
      for (; i < s.size() && IsDigit(s[i]); ++i) {
        has_frac = true;
        // Once one digit is skipped all later ones must be, or they would land in the wrong
        // decimal place.
        if (!exhausted && frac <= kMaxMagnitude / 10) {
          std::uint64_t next = frac * 10 + static_cast<std::uint64_t>(s[i] - '0');
          if (next <= kMaxMagnitude) {
            frac = next;
            scale *= 10;
            continue;
          }
        }
        exhausted = true;
      }
    }
    // "1.s" and ".5s" pass; ".s" has no digit at all.
    if (!has_whole && !has_frac) return Invalid(text);
    s.remove_prefix(i);

    // A unit runs to the next digit or point, so "1h30m" splits after the h, while "1h 30m" yields
    // "h " with its space, an unknown unit.
    std::size_t unit_end = 0;
    while (unit_end < s.size() && s[unit_end] != '.' && !IsDigit(s[unit_end])) ++unit_end;
    std::string_view unit_name = s.substr(0, unit_end);
    s.remove_prefix(unit_end);
    if (unit_name.empty()) {
      return Error(fmt::format("missing unit in duration {:?}", text));
    }
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == unit_name) unit = &u;
    }
    if (unit == nullptr) {
      return Error(fmt::format("unknown unit {:?} in duration {:?}", unit_name, text));
    }

    // Dividing the limit, rather than testing the product, keeps the multiplication below from
    // wrapping.
    if (whole > kMaxMagnitude / unit->nanoseconds) return OutOfRange(text);
    std::uint64_t value = whole * unit->nanoseconds;
    // For "1.5h", frac is 5 and scale 10: five tenths of an hour add 30 minutes. Less than a
    // nanosecond is cut off, so "1.5ns" is 1.
    if (frac > 0) {
      // Floating point is exact enough here: the fraction only adds less
      // than one unit.
      value += static_cast<std::uint64_t>(static_cast<double>(frac) *
                                          (static_cast<double>(unit->nanoseconds) / scale));
      if (value > kMaxMagnitude) return OutOfRange(text);
    }
    total += value;
    if (total > kMaxMagnitude) return OutOfRange(text);
  }
  // A magnitude of 2^63 is allowed only with a minus: subtracted from 0 it keeps its bits, which
  // as a signed value are the most negative count.
  if (negative) return Duration(static_cast<std::int64_t>(0 - total));
  if (total > kMaxMagnitude - 1) return OutOfRange(text);
  return Duration(static_cast<std::int64_t>(total));
}

std::string FormatDuration(Duration d) {
  std::int64_t count = d.count();
  if (count == 0) return "0s";
  std::string out;
  if (count < 0) out += '-';
  // Two's complement negation in unsigned arithmetic keeps the most negative
  // count representable.
  std::uint64_t u =
      count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  // The digits passed are the powers of ten between the unit and a nanosecond: 1500 is a
  // thousandfold unit, so 3 digits give 1.5.
  if (u < kSecond) {
    if (u < kMicrosecond) {
      AppendFraction(out, u, 0);
      out += "ns";
    } else if (u < kMillisecond) {
      AppendFraction(out, u, 3);
      out += "\u00b5s";
    } else {
      AppendFraction(out, u, 6);
      out += "ms";
    }
    return out;
  }
  std::uint64_t hours = u / kHour;
  std::uint64_t minutes = u % kHour / kMinute;
  std::uint64_t rest = u % kMinute;
  if (hours > 0) out += fmt::format("{}h", hours);
  // Minutes follow hours even when 0: an hour and five seconds is "1h0m5s".
  if (hours > 0 || minutes > 0) out += fmt::format("{}m", minutes);
  AppendFraction(out, rest, 9);
  out += 's';
  return out;
}

}  // namespace platform::units
