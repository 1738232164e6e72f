#include "platform/log/line_logger.h"

#include <ctime>

#include <fmt/format.h>

namespace platform::log {

std::string FormatLine(Time time, std::string_view message) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string line =
      fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, message);
  if (line.back() != '\n') line += '\n';
  return line;
}

void PrintLine(std::string_view message) {
  // Nowhere left to report a failed write to standard error.
  (void)StderrWriter().Write(FormatLine(std::chrono::system_clock::now(), message));
}

}  // namespace platform::log
