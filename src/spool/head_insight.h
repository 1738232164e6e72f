// What one pass over a queue directory learns from the heads of its files
// beyond count, size and age: messages per recipient domain (queue files),
// or recipients per DSN status (the delay logs of defer/).
//
//   HeadInsight insight({.domains = true});
//   insight.File(head, whole, arrival);            // for each regular file
//   HeavyHitters::Top top = insight.Domains()->Summarize(10);
//
// Memory is fixed: fixed-size summaries. Thread-compatible: one per walk, or
// one per part of it, merged.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/topk/heavy_hitters.h"
#include "spool/defer_log.h"
#include "spool/queue_file.h"

namespace mailgauge::spool {

using platform::topk::HeavyHitters;

// Domains counted exactly per queue; past them, within the summary's bound.
inline constexpr std::size_t kDomainSlots = 4096;
// DSN statuses are few; a log that makes up thousands is held to this.
inline constexpr std::size_t kStatusSlots = 1024;

struct InsightOptions {
  bool domains = false;   // the files are queue files
  bool statuses = false;  // the files are delay logs
  ArrivalTime now{};      // arrivals after it carry no age
};

// The domain keys of a queue file's `head`: its pending domains, or
// kUnknownDomain when the envelope cannot be read; views into `scratch` or
// constants, in `keys` (both cleared first).
void DomainKeys(std::string_view head, std::vector<std::string>& scratch,
                std::vector<std::string_view>& keys);

class HeadInsight {
 public:
  explicit HeadInsight(const InsightOptions& options);

  // How much of a file's head File() looks at.
  static constexpr std::size_t kHeadBytes = std::max(kEnvelopeHeadBytes, kDeferLogBytes);

  // One regular file: `head`, its first bytes (`whole`: all of it), and its
  // arrival time when the head gave one.
  void File(std::string_view head, bool whole, const std::optional<ArrivalTime>& arrival);
  // A regular file whose head could not be read: "unknown" for its domains.
  void Unreadable();
  // Adds what `other`, built with the same options, has seen.
  void Merge(const HeadInsight& other);

  // Keys of Domains() are DomainLabel's or kUnknownDomain, each counted once
  // per message and valued with its arrival in microseconds since the epoch.
  const std::shared_ptr<HeavyHitters>& Domains() const { return domains_; }
  const std::shared_ptr<HeavyHitters>& Statuses() const { return statuses_; }

 private:
  InsightOptions options_;
  std::vector<std::string> scratch_;  // one message's domains
  std::vector<std::string_view> keys_;
  std::shared_ptr<HeavyHitters> domains_;
  std::shared_ptr<HeavyHitters> statuses_;
};

}  // namespace mailgauge::spool
