// The HTTP date of replies. Thread-safe.
#pragma once

#include <chrono>
#include <string>

namespace platform::http {

// "Mon, 02 Jan 2006 15:04:05 GMT" for `t`, independent of the locale.
std::string HttpDate(std::chrono::system_clock::time_point t = std::chrono::system_clock::now());

}  // namespace platform::http
