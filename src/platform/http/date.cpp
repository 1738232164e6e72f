/*
 * Formats a time point as an HTTP date, such as "Thu, 01 Jan 1970 00:00:00 GMT", with day and
 * month names from fixed tables so that the locale cannot change them.
 */
#include "platform/http/date.h"

#include <cstdio>
#include <ctime>

namespace platform::http {

std::string HttpDate(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // Fills the local tm, so concurrent calls share no buffer.
  gmtime_r(&now, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

}  // namespace platform::http
