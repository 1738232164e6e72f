// The scraper's own deadline, from the header Prometheus sends with every
// scrape ("X-Prometheus-Scrape-Timeout-Seconds: 9.5").
//
//   std::optional<std::chrono::microseconds> t = ParseScrapeTimeout("9.5");
//   auto deadline = ScrapeDeadlineAfter(arrival, *t);  // 9 s after arrival
//
// Thread-safe: pure functions.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace mailgauge::server {

inline constexpr std::string_view kScrapeTimeoutHeader = "X-Prometheus-Scrape-Timeout-Seconds";

// Longer than any scrape interval in use, and far from overflowing the clock.
inline constexpr std::chrono::microseconds kMaxScrapeTimeout = std::chrono::hours(1);
// The encoding, compression and the trip back happen after the gather, and
// the scraper counts its timeout from before it sent the request.
inline constexpr std::chrono::microseconds kScrapeDeadlineMargin = std::chrono::milliseconds(500);

// A plain decimal number of seconds ("10", "0.25", optional spaces around),
// to the microsecond (further digits are dropped); longer than
// kMaxScrapeTimeout is clamped to it. Anything else, or zero, reads as no
// timeout: a scraper that sends garbage is treated as one that sends nothing.
std::optional<std::chrono::microseconds> ParseScrapeTimeout(std::string_view value);

// When the gather must end for a reply to reach the scraper in time: the
// margin taken off, or a quarter of a timeout too short for it.
std::chrono::steady_clock::time_point ScrapeDeadlineAfter(
    std::chrono::steady_clock::time_point arrival, std::chrono::microseconds timeout);

}  // namespace mailgauge::server
