/*
 * Keeps the rate-limit flag values in one static record, which parsing fills and the getters read.
 */
#include "server/ratelimit_flags.h"

namespace mailgauge::server {
namespace {

struct RateLimitValues {
  std::chrono::nanoseconds interval{0};
  std::int64_t size = 0;
  bool use = false;
};

// Must be static, because the parser is given these fields to fill after DeclareRateLimitFlags has
// returned. It is created on first use, whatever the order of static initialisation.
RateLimitValues& Values() {
  static RateLimitValues values;
  return values;
}

}  // namespace

void DeclareRateLimitFlags(platform::flags::Parser& parser) {
  RateLimitValues& v = Values();
  parser.Duration("rate_limit_interval", "rate limit interval", v.interval).Default("1s");
  parser.Integer("rate_limit_size", "rate limit size", v.size).Default("100");
  parser.Switch("use_ratelimit", "use rate limit", v.use);
}

std::chrono::nanoseconds RateLimitInterval() { return Values().interval; }
std::int64_t RateLimitSize() { return Values().size; }
bool UseRateLimit() { return Values().use; }

}  // namespace mailgauge::server
