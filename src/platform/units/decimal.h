// The syntax of a plain decimal number, as flags and configuration values
// write it: an optional sign, digits with an optional fraction (or a fraction
// alone), and an optional exponent. "1", "-2.5", ".5", "1e3"; not "", ".", "1e".
#pragma once

#include <string_view>

namespace platform::units {

bool IsDecimalNumber(std::string_view text);

}  // namespace platform::units
