// Human-readable byte sizes: a decimal number (commas allowed as digit
// separators) followed by an optional unit, SI ("kb", "mb", ... powers of
// 1000) or IEC ("kib", "mib", ... powers of 1024), in any letter case.
//
//   platform::Result<std::uint64_t> size = platform::units::ParseByteSize("10MB");
//   // size.value() == 10'000'000
//
// Thread-safe (pure functions).
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error/error.h"

namespace platform::units {

// Reads the longest leading run of digits, "." and ","; the rest, trimmed of
// white space, names the unit ("" and "b" count bytes). The product is
// truncated to whole bytes. Fails on a missing or malformed number, with
// "unhandled size name: <unit>" for an unknown unit and "too large: <text>"
// for 2^64 bytes or more.
Result<std::uint64_t> ParseByteSize(std::string_view text);

}  // namespace platform::units
