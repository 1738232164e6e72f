// The mail-log families, fed one event per line and read at scrape time.
//
//   Counters c;
//   c.Count("qmgr", ParseMessage("qmgr", "4F1A2: removed"));
//   c.Collect(sink);  // postfix_log_lines_total{service="qmgr"} 1, ...
//
// Thread-safe: one writer, any number of readers; neither waits for the other
// (see platform/prom/live.h). Counts only grow until the process ends.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "exporter/config.h"
#include "maillog/dnsbl.h"
#include "maillog/parser.h"
#include "maillog/services.h"
#include "maillog/top.h"
#include "platform/prom/live.h"
#include "platform/prom/prom.h"

namespace mailgauge::maillog {

class Counters {
 public:
  // `services`: the values the service label may take; the rest count as `other`.
  // `top`: the top families, when enabled. `main_cf`: the main.cf whose
  // blocklists the `list` label names (read again when it changes); empty
  // for none.
  explicit Counters(Services services = Services::Load(kDefaultMasterCf),
                    const exporter::MailLogTopConfig& top = {}, std::string main_cf = {});

  // One line of `service` and its event (kUnrecognised for a line not understood);
  // `pid`: of the process that wrote it, when known.
  void Count(std::string_view service, const Event& e, std::string_view pid = {});
  void SetSourceUp(bool up) { source_up_.store(up, std::memory_order_relaxed); }
  void CountReadError() { read_errors_.Add(); }

  void Collect(platform::prom::MetricSink& sink) const;

 private:
  void CountDelivery(std::string_view service, const Event& e);
  // Whether a failed connection is a new attempt: not the one its process
  // reported on a line of its own, nor the one of the recipient before.
  bool NewConnectFailure(std::string_view service, std::string_view pid, const Event& e);
  void CountTop(const Event& e);
  // Each configured list's series at 0, and other's, once there is a list.
  void PublishLists();

  // Per delivery process, direct-mapped by service and pid (a collision
  // costs at most a repeated count): the failure it last logged on a line of
  // its own, and the queue ID and failure of its last recipient line.
  struct Attempts {
    std::uint64_t process = 0;
    std::uint64_t apart = 0;
    std::uint64_t recipient = 0;
  };
  std::array<Attempts, 256> attempts_{};

  Services services_;

  platform::prom::CounterVec lines_;
  platform::prom::CounterVec unrecognised_;
  platform::prom::CounterVec messages_;
  platform::prom::CounterVec smtpd_connections_;
  platform::prom::CounterVec smtpd_lost_;
  // Apart, as for deliveries: address verification passes a remote server's
  // DSN on to a reject.
  platform::prom::CounterVec smtpd_rejects_;
  platform::prom::CounterVec smtpd_reject_dsns_;
  platform::prom::Counter sasl_failures_;
  platform::prom::CounterVec tls_connections_;
  platform::prom::Counter received_;
  platform::prom::Counter activations_;
  platform::prom::HistogramVec activated_size_;
  platform::prom::HistogramVec activated_recipients_;
  // Apart: a remote server picks the DSN, which must not crowd out the
  // service and status of a later outcome.
  platform::prom::CounterVec delivery_attempts_;
  platform::prom::CounterVec delivery_dsns_;
  bool delivery_cap_said_ = false;  // the writer's only
  platform::prom::HistogramVec delivery_delay_;
  platform::prom::HistogramVec stage_delay_;
  platform::prom::CounterVec connect_failures_;
  platform::prom::Counter removed_;
  platform::prom::Counter expired_;
  platform::prom::Counter bounce_notifications_;
  platform::prom::CounterVec cleanup_actions_;
  platform::prom::CounterVec cleanup_rejects_;
  platform::prom::CounterVec postscreen_actions_;
  DnsblConfig dnsbl_;  // the writer's only
  platform::prom::CounterVec dnsbl_rejects_;
  platform::prom::CounterVec dnsbl_listings_;
  std::shared_ptr<const platform::prom::Desc> source_up_desc_;
  std::atomic<bool> source_up_{false};
  std::shared_ptr<const platform::prom::Desc> last_recognised_desc_;
  std::atomic<std::int64_t> last_recognised_{0};  // Unix seconds
  platform::prom::Counter read_errors_;
  std::unique_ptr<TopTalkers> top_;      // null unless `top:` is configured
  platform::prom::CounterVec smtp_tls_;  // published with top_ only
};

}  // namespace mailgauge::maillog
