// What a mail-log source hands over: whole syslog lines (a followed file) or
// journal records. Each line of the configured program names is parsed and
// counted; the collector publishes the counts at scrape time.
//
//   auto ingest = std::make_shared<maillog::Ingest>(std::vector<std::string>{"postfix"});
//   ingest->Line("Dec 15 13:51:32 mx postfix/qmgr[42]: 4F1A2: removed");
//   exporter::collectorRegistry().Register(maillog::NewMailLogCollector(ingest));
//
// Thread-safe: one source thread writes, scrapes read; neither waits for the
// other.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exporter/config.h"
#include "exporter/registry.h"
#include "platform/prom/live.h"

namespace mailgauge::maillog {

class Counters;

// What a log source hands over. Thread-safe: one source thread writes, scrapes read.
class Ingest {
 public:
  // `syslog_names`: "postfix" also matches "postfix-<inst>"; `top`: the top
  // families, when enabled.
  explicit Ingest(std::vector<std::string> syslog_names,
                  const exporter::MailLogTopConfig& top = {});
  // `main_cf`: the main.cf whose blocklists the `list` label names; the
  // others read Postfix's own (/etc/postfix/main.cf).
  Ingest(std::vector<std::string> syslog_names, const exporter::MailLogTopConfig& top,
         std::string main_cf);
  ~Ingest();
  Ingest(const Ingest&) = delete;
  Ingest& operator=(const Ingest&) = delete;

  // One line of a syslog-format file, without its newline. `cut`: the line was longer than the
  // source's bound and this is its start only (counted as unrecognised).
  void Line(std::string_view line, bool cut = false);
  // One journal entry: SYSLOG_IDENTIFIER (e.g. "postfix/smtp") and MESSAGE.
  void Record(std::string_view identifier, std::string_view message, std::string_view pid = {});
  void SourceUp(bool up);  // gauge postfix_maillog_source_up
  void ReadError();        // counter postfix_maillog_read_errors_total

  // What only one kind of source has, published only for that kind.
  enum class From { kFile, kJournal };
  void Reading(From from) { from_.store(from, std::memory_order_relaxed); }
  // A file too large for a rotation's skipped (postfix_maillog_skipped_bytes_total).
  void Skipped(std::uint64_t bytes) { skipped_bytes_.Add(bytes); }
  // A journal entry under one of our program names that Postfix's programs
  // did not write (postfix_maillog_untrusted_lines_total).
  void Untrusted(std::string_view identifier);

  // Called on the source's thread with the version of each start line of the
  // master (MasterStartVersion). Set before the source starts.
  void OnMasterStart(std::function<void(std::string_view version)> f) {
    on_master_start_ = std::move(f);
  }

  const Counters& counters() const { return *counters_; }
  // Every family: the counters' and the source's.
  void Collect(platform::prom::MetricSink& sink) const;

 private:
  void Message(std::string_view service, std::string_view text, bool cut,
               std::string_view pid = {});

  std::vector<std::string> syslog_names_;
  std::unique_ptr<Counters> counters_;
  std::atomic<From> from_{From::kFile};
  platform::prom::Counter skipped_bytes_;
  platform::prom::Counter untrusted_;
  std::function<void(std::string_view)> on_master_start_;
};

// The collector of every mail-log family, reading `ingest` at scrape time under a short lock.
std::shared_ptr<exporter::Metric> NewMailLogCollector(std::shared_ptr<Ingest> ingest);

}  // namespace mailgauge::maillog
