// The rate-limit step of the metrics path's middleware chain: each request
// takes a token or ends at once with 429 "rate limited".
//
//   auto limiter = ratelimit::RateLimiter::NewRateLimiter(1s, 100);
//   server.Use({Ratelimit(std::move(limiter).value())});
#pragma once

#include <memory>

#include "ratelimit/ratelimit.h"
#include "server/request.h"

namespace mailgauge::server {

// Logs the step's start-up lines and returns the step. Without a limiter
// (one that could not be made) the step lets every request through, and says
// so once here: a monitoring endpoint that refused every scrape would hide the
// mail queues for good over a typo in a flag.
HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter);

}  // namespace mailgauge::server
