// The rate-limit flags of the metrics path: `rate_limit_interval`,
// `rate_limit_size` and `use_ratelimit`, long names only.
//
// Not thread-safe to declare or parse; the values are only read once the
// command line has been parsed.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/flags/flags.h"

namespace mailgauge::server {

void DeclareRateLimitFlags(platform::flags::Parser& parser);

std::chrono::nanoseconds RateLimitInterval();
std::int64_t RateLimitSize();
bool UseRateLimit();

}  // namespace mailgauge::server
