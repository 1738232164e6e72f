// Durations as text: one or more decimal numbers, each with an optional
// fraction and a unit ("ns", "us" or "µs", "ms", "s", "m", "h"), with an
// optional sign in front; "0" alone needs no unit.
//
//   platform::Result<platform::units::Duration> d = platform::units::ParseDuration("1h30m");
//   platform::units::FormatDuration(d.value());  // "1h30m0s"
//
// Thread-safe (pure functions).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace platform::units {

// A signed 64-bit count of nanoseconds.
using Duration = std::chrono::nanoseconds;

// Fails with `invalid duration "<text>"`, `missing unit in duration "<text>"`,
// `unknown unit "<unit>" in duration "<text>"` or `duration "<text>" out of
// range` (beyond a signed 64-bit count of nanoseconds).
Result<Duration> ParseDuration(std::string_view text);

// The largest units first, down to the seconds with a trimmed fraction
// ("1h30m0s", "1.5s"); below one second a single unit ("300ms", "1.5µs",
// "12ns"); zero is "0s". ParseDuration reads it back exactly.
std::string FormatDuration(Duration d);

}  // namespace platform::units
