/*
 * Feeds each file's head to the summaries that were asked for, a null summary meaning its option
 * is off, so one walk can collect domains, statuses or both. The scratch strings and keys are
 * reused from file to file.
 */
#include "spool/head_insight.h"

namespace mailgauge::spool {

void DomainKeys(std::string_view head, std::vector<std::string>& scratch,
                std::vector<std::string_view>& keys) {
  keys.clear();
  if (PendingDomains(head, scratch)) {
    keys.push_back(kUnknownDomain);
    return;
  }
  // The keys view the strings in scratch, so they hold only until scratch is next changed.
  keys.assign(scratch.begin(), scratch.end());
}

HeadInsight::HeadInsight(const InsightOptions& options) : options_(options) {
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
  // A later arrival is dropped but its message still counts; with now left at its default, the
  // clock's epoch, no arrival after the epoch is kept.
  if (arrival && *arrival <= options_.now) value = arrival->time_since_epoch().count();
  DomainKeys(head, scratch_, keys_);
  for (std::string_view domain : keys_) domains_->Add(domain, value);
}

void HeadInsight::Merge(const HeadInsight& other) {
  if (domains_ && other.domains_) domains_->Merge(*other.domains_);
  if (statuses_ && other.statuses_) statuses_->Merge(*other.statuses_);
}

void HeadInsight::Unreadable() {
  if (domains_) domains_->Add(kUnknownDomain);
}

}  // namespace mailgauge::spool
