#include "server/server.h"

#include <map>
#include <memory>

#include "exporter/scrape_deadline.h"
#include "platform/prom/exposition.h"
#include "platform/sync/mutex.h"
#include "server/scrape_deadline.h"

namespace mailgauge::server {

namespace {

// Scrapes that share a render must share its deadline too, so each scraper
// timeout has renders of its own; a scraper that names yet another one is
// served alone.
constexpr std::size_t kTimeoutsWithSharedRenders = 4;

platform::prom::SharedRenders* RendersFor(std::chrono::microseconds timeout) {
  static platform::sync::Mutex mu;
  // Left to the process, as the renders without a deadline are.
  static auto& by_timeout =
      *new std::map<std::chrono::microseconds, std::unique_ptr<platform::prom::SharedRenders>>();
  platform::sync::MutexLock lock(mu);
  auto it = by_timeout.find(timeout);
  if (it != by_timeout.end()) return it->second.get();
  if (by_timeout.size() >= kTimeoutsWithSharedRenders) return nullptr;
  auto renders =
      std::make_unique<platform::prom::SharedRenders>(platform::http::limits::kMaxRenders);
  return by_timeout.emplace(timeout, std::move(renders)).first->second.get();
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
  if (std::optional<std::chrono::microseconds> timeout =
          ParseScrapeTimeout(r.header.Get(kScrapeTimeoutHeader))) {
    exporter::ScopedScrapeDeadline deadline(ScrapeDeadlineAfter(arrival, *timeout));
    if (platform::prom::SharedRenders* renders = RendersFor(*timeout)) {
      platform::prom::ServeMetrics(*promReg, *renders, w, r);
    } else {
      platform::prom::ServeMetrics(*promReg, w, r);
    }
    return;
  }
  // Left to the process: requests still running past the stop deadline use it.
  static auto& renders = *new platform::prom::SharedRenders(platform::http::limits::kMaxRenders);
  platform::prom::ServeMetrics(*promReg, renders, w, r);
}

void Request::Fail(int code) {
  ResponseWriter.Header().Set("Content-Type", "text/html");
  ResponseWriter.WriteHeader(code);
  (void)ResponseWriter.Write(Error.message());
}

}  // namespace mailgauge::server
