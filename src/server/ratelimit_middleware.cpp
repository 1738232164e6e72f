/*
 * Builds the middleware step that asks the limiter once per request and answers 429 when it
 * returns an error.
 */
#include "server/ratelimit_middleware.h"

#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/units/duration.h"
#include "server/ratelimit_flags.h"

namespace mailgauge::server {
namespace log = platform::log;

HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter) {
  log::Info("ratelimit middleware init");
  log::Debug(fmt::format("ratelimit middleware init rateLimitInterval: {}, rateLimitSize: {}\n",
                         platform::units::FormatDuration(RateLimitInterval()), RateLimitSize()));
  if (!limiter) {
    log::Warn("ratelimit middleware has no limiter: requests on the metrics path are not limited");
    return [](Request&) {};
  }
  // The step shares ownership of the limiter, which therefore lives at least as long as the step.
  return [limiter = std::move(limiter)](Request& request) {
    if (platform::Error err = limiter->Get()) {
      // Must be set before Fail, which sends its text as the body.
      request.Error = std::move(err);
      request.Fail(429);
    }
  };
}

}  // namespace mailgauge::server
