/*
 * Feeds each file's head into up to two bounded counters, one for statuses and one for domains. A
 * counter exists only if its option was set, so a null pointer means that part is skipped.
 */
#include "metrics/head_insight.h"

#include <algorithm>

#include "metrics/defer_log.h"

namespace mailgauge::metrics {

// One buffer serves either kind of file, so it takes the larger of the two head sizes.
HeadInsight::HeadInsight(const InsightOptions& options)
    : options_(options), buffer_(std::max(kEnvelopeHeadBytes, kDeferLogBytes)) {
  if (options.domains) domains_ = std::make_shared<HeavyHitters>(kDomainSlots);
  if (options.statuses) statuses_ = std::make_shared<HeavyHitters>(kStatusSlots);
}

void HeadInsight::File(std::string_view head, bool whole,
                       const std::optional<ArrivalTime>& arrival) {
  if (statuses_) {
    ForEachStatus(head, whole, [this](std::string_view status) { statuses_->Add(status); });
  }
  if (!domains_) return;
  std::int64_t value = HeavyHitters::kNoValue;
  if (arrival && *arrival <= options_.now) value = arrival->time_since_epoch().count();
  // Such a message still counts once, under kUnknownDomain, and keeps its arrival.
  if (PendingDomains(head, scratch_)) {
    domains_->Add(kUnknownDomain, value);
    return;
  }
  for (const std::string& domain : scratch_) domains_->Add(domain, value);
}

void HeadInsight::Unreadable() {
  if (domains_) domains_->Add(kUnknownDomain);
}

}  // namespace mailgauge::metrics
