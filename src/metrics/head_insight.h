// What one pass over a queue directory learns from the heads of its files
// beyond count, size and age: messages per recipient domain (queue files),
// or recipients per DSN status (the delay logs of defer/).
//
//   HeadInsight insight({.domains = true});
//   std::span<char> buf = insight.Buffer();        // for each regular file:
//   FileHead f = entry.InfoAndHead(buf).value();   // the walk's one read
//   insight.File({buf.data(), *f.bytes}, *f.bytes < buf.size(), arrival);
//   HeavyHitters::Top top = insight.Domains()->Summarize(10);
//
// Memory is fixed: one head buffer and fixed-size summaries. Thread-compatible:
// one per walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/queue_file.h"
#include "platform/topk/heavy_hitters.h"

namespace mailgauge::metrics {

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

class HeadInsight {
 public:
  explicit HeadInsight(const InsightOptions& options);

  // Where to read the head of the next file.
  std::span<char> Buffer() { return buffer_; }
  // One regular file: `head`, its first bytes (`whole`: all of it), and its
  // arrival time when the head gave one.
  void File(std::string_view head, bool whole, const std::optional<ArrivalTime>& arrival);
  // A regular file whose head could not be read: "unknown" for its domains.
  void Unreadable();

  // Keys of Domains() are DomainLabel's or kUnknownDomain, each counted once
  // per message and valued with its arrival in microseconds since the epoch.
  const std::shared_ptr<HeavyHitters>& Domains() const { return domains_; }
  const std::shared_ptr<HeavyHitters>& Statuses() const { return statuses_; }

 private:
  InsightOptions options_;
  std::vector<char> buffer_;
  std::vector<std::string> scratch_;  // one message's domains
  std::shared_ptr<HeavyHitters> domains_;
  std::shared_ptr<HeavyHitters> statuses_;
};

}  // namespace mailgauge::metrics
