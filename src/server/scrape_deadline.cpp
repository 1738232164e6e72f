/*
 * Turns the scraper's timeout header into the moment by which the gather must end.
 */
#include "server/scrape_deadline.h"

#include <algorithm>
#include <cstdint>

namespace mailgauge::server {

std::optional<std::chrono::microseconds> ParseScrapeTimeout(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  constexpr std::int64_t kMaxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(kMaxScrapeTimeout).count();
  std::int64_t seconds = 0;
  std::int64_t micros = 0;
  std::size_t digits = 0;
  std::size_t at = 0;
  for (; at < value.size() && value[at] >= '0' && value[at] <= '9'; ++at, ++digits) {
    // Holds at 3601, one above the cap, so a long run of digits cannot overflow and is still
    // clamped to an hour.
    seconds = std::min(seconds * 10 + (value[at] - '0'), kMaxSeconds + 1);
  }
  if (at < value.size() && value[at] == '.') {
    std::int64_t scale = 100'000;
    for (++at; at < value.size() && value[at] >= '0' && value[at] <= '9'; ++at, ++digits) {
      // "9.5" adds 5 * 100000 = 500000. After six digits the scale is 0, so further ones add
      // nothing.
      micros += (value[at] - '0') * scale;
      scale /= 10;
    }
  }
  // Refuses "." and "5s", but takes "5." and ".5".
  if (digits == 0 || at != value.size()) return std::nullopt;
  std::chrono::microseconds timeout =
      std::chrono::seconds(seconds) + std::chrono::microseconds(micros);
  if (timeout.count() == 0) return std::nullopt;
  return std::min(timeout, kMaxScrapeTimeout);
}

std::chrono::steady_clock::time_point ScrapeDeadlineAfter(
    std::chrono::steady_clock::time_point arrival, std::chrono::microseconds timeout) {
  // 9.5 s loses the full 500 ms and leaves 9 s; 1 s loses a quarter and leaves 750 ms.
  return arrival + timeout - std::min(kScrapeDeadlineMargin, timeout / 4);
}

}  // namespace mailgauge::server
