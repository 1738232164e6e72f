// The standard line logger: "YYYY/MM/DD HH:MM:SS message" lines on standard
// error, in local time, one write(2) per line so concurrent lines stay whole.
// It has no level and no caller. Thread-safe.
#pragma once

#include <string_view>

#include "platform/log/log.h"

namespace platform::log {

// Adds a line break unless the message already ends in one.
void PrintLine(std::string_view message);

// The same line for a given time, without writing it.
std::string FormatLine(Time time, std::string_view message);

}  // namespace platform::log
