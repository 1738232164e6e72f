/*
 * Turns text such as "1.5 KiB" into a byte count in three steps: collect the number, look up the
 * unit, multiply as doubles. The number is copied without its commas, so the conversion sees a
 * plain decimal. The unit is trimmed and put in lower case, since the table is matched exactly. A
 * step that fails returns its Error at once.
 */
#include "platform/units/byte_size.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace platform::units {
namespace {

struct Unit {
  std::string_view name;
  double bytes;
};

// Recursive so that it can run at compile time; the powers used here all fit a double exactly.
constexpr double Pow(double base, int n) { return n == 0 ? 1.0 : base * Pow(base, n - 1); }

// Decimal unless the name carries the "i"; "" and "b" count bytes.
constexpr std::array<Unit, 26> kUnits{{
    {"", 1.0},
    {"b", 1.0},
    {"k", Pow(1000, 1)},
    {"kb", Pow(1000, 1)},
    {"ki", Pow(1024, 1)},
    {"kib", Pow(1024, 1)},
    {"m", Pow(1000, 2)},
    {"mb", Pow(1000, 2)},
    {"mi", Pow(1024, 2)},
    {"mib", Pow(1024, 2)},
    {"g", Pow(1000, 3)},
    {"gb", Pow(1000, 3)},
    {"gi", Pow(1024, 3)},
    {"gib", Pow(1024, 3)},
    {"t", Pow(1000, 4)},
    {"tb", Pow(1000, 4)},
    {"ti", Pow(1024, 4)},
    {"tib", Pow(1024, 4)},
    {"p", Pow(1000, 5)},
    {"pb", Pow(1000, 5)},
    {"pi", Pow(1024, 5)},
    {"pib", Pow(1024, 5)},
    {"e", Pow(1000, 6)},
    {"eb", Pow(1000, 6)},
    {"ei", Pow(1024, 6)},
    {"eib", Pow(1024, 6)},
}};

// 2^64: the first product that no 64-bit byte count holds.
constexpr double kLimit = 18446744073709551616.0;

// The cast matters because isspace is undefined for a negative char other than EOF.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

const Unit* FindUnit(std::string_view name) {
  auto it =
      std::find_if(kUnits.begin(), kUnits.end(), [&](const Unit& u) { return u.name == name; });
  return it == kUnits.end() ? nullptr : &*it;
}

}  // namespace

Result<std::uint64_t> ParseByteSize(std::string_view text) {
  std::size_t end = 0;
  std::string number;
  for (; end < text.size(); ++end) {
    char c = text[end];
    if (c == ',') continue;
    // No sign or exponent is read: "-5" leaves the number empty, and "1e3" leaves "e3" as an
    // unknown unit.
    if ((c < '0' || c > '9') && c != '.') break;
    number += c;
  }
  if (number.empty()) {
    return Error(fmt::format("invalid size \"{}\": it must begin with a number", text));
  }
  double value = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range && ptr == number.data() + number.size()) {
    // Beyond a double either way: infinity is too large below, a tiny fraction is 0 bytes.
    value = std::strtod(number.c_str(), nullptr);
  } else if (ec != std::errc() || ptr != number.data() + number.size()) {
    // Reached by "." and by "1.2.3", where the conversion stops at the second point.
    return Error(fmt::format("invalid size \"{}\": {} is not a decimal number", text, number));
  }

  std::string_view rest = text.substr(end);
  while (!rest.empty() && IsSpace(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && IsSpace(rest.back())) rest.remove_suffix(1);
  std::string unit(rest);
  std::transform(unit.begin(), unit.end(), unit.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const Unit* found = FindUnit(unit);
  if (found == nullptr) return Error(fmt::format("unhandled size name: {}", unit));

  double bytes = value * found->bytes;
  // Must precede the cast, which is undefined for a value out of range: "16EiB" is exactly 2^64
  // and stops here, as infinity does.
  if (bytes >= kLimit) return Error(fmt::format("too large: {}", text));
  return static_cast<std::uint64_t>(bytes);
}

}  // namespace platform::units
