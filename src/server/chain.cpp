#include "server/server.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>

#include "exporter/scrape_deadline.h"
#include "platform/prom/exposition.h"
#include "server/scrape_deadline.h"

namespace mailgauge::server {

namespace {

// Scrapes share a render only with those whose timeout lies in the same
// band: under a second, 1, 2-3, 4-7, ... 32-63 seconds, and a minute or more.
// The allocator keeps some memory of each render, so however many values the
// header takes, they make at most eight groups. A shared render gathers by the
// earliest deadline among its scrapes: none is answered later than it asked,
// and within a band of seconds each keeps more than half its timeout (over a
// minute in the last).
std::string TimeoutGroup(std::chrono::microseconds timeout) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  constexpr std::uint64_t kMinuteBand = 7;  // 64 s and more
  const std::uint64_t band = std::bit_width(static_cast<std::uint64_t>(seconds));
  return "timeout band " + std::to_string(std::min(band, kMinuteBand));
}

platform::Result<std::vector<platform::prom::MetricFamily>> GatherBy(
    const platform::prom::Registry& registry, platform::prom::Due due) {
  exporter::ScopedScrapeDeadline deadline(due);
  return registry.Gather();
}

}  // namespace

void Server::Use(std::vector<HandlerFunc> steps) {
  for (HandlerFunc& step : steps) handlers.push_back(std::move(step));
}

void Server::ServeHTTP(platform::http::ResponseWriter& w, const platform::http::Request& r) {
  const auto arrival = std::chrono::steady_clock::now();
  Request request{r, w, {}, handlers};
  for (const HandlerFunc& step : request.handlers) {
    step(request);
    if (request.Error) return;
  }
  platform::prom::ScrapeTerms terms;
  if (std::optional<std::chrono::microseconds> timeout =
          ParseScrapeTimeout(r.header.Get(kScrapeTimeoutHeader))) {
    terms.group = TimeoutGroup(*timeout);
    terms.due = ScrapeDeadlineAfter(arrival, *timeout);
  }
  // One set for every scrape, so limits::kMaxRenders bounds them all. Left
  // to the process: requests still running past the stop deadline use it.
  static auto& renders = *new platform::prom::SharedRenders(platform::http::limits::kMaxRenders);
  static const auto& steps = *new platform::prom::ExpositionSteps{.gather = GatherBy};
  platform::prom::ServeMetrics(*promReg, renders, w, r, terms, steps);
}

void Request::Fail(int code) {
  ResponseWriter.Header().Set("Content-Type", "text/html");
  ResponseWriter.WriteHeader(code);
  (void)ResponseWriter.Write(Error.message());
}

}  // namespace mailgauge::server
