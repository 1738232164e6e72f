/*
 * Turns mail-log input, either raw syslog lines or records already split into fields, into counts.
 * Both paths match the program name against the syslog names given at construction, drop what
 * matches none, and meet in Message, which parses the text and hands the event to the counters.
 * Collect writes those counters plus the one figure that fits the current source.
 */
#include "maillog/ingest.h"

#include <utility>

#include "maillog/counters.h"
#include "maillog/master_start.h"
#include "maillog/parser.h"
#include "utils/main_cf.h"

namespace mailgauge::maillog {
namespace {

// The service of lines whose syslog form cannot be read: they might be ours,
// so they are counted rather than dropped.
constexpr std::string_view kUnknownService = "unknown";

}  // namespace

Ingest::Ingest(std::vector<std::string> syslog_names, const exporter::MailLogTopConfig& top)
    : Ingest(std::move(syslog_names), top, utils::kMainCf) {}

Ingest::Ingest(std::vector<std::string> syslog_names, const exporter::MailLogTopConfig& top,
               std::string main_cf)
    : syslog_names_(std::move(syslog_names)),
      counters_(
          std::make_unique<Counters>(Services::Load(kDefaultMasterCf), top, std::move(main_cf))),
      skipped_bytes_(platform::prom::NewDesc(
          "postfix_maillog_skipped_bytes_total",
          "Bytes of new mail-log files too large for a rotation's, read from their end.", {}, {})),
      untrusted_(platform::prom::NewDesc("postfix_maillog_untrusted_lines_total",
                                         "Journal entries under Postfix's program names that "
                                         "Postfix's programs did not write, not counted.",
                                         {}, {})) {}

// Defined here because destroying the Counters needs the complete type, which counters.h supplies.
Ingest::~Ingest() = default;

void Ingest::Line(std::string_view line, bool cut) {
  SyslogLine s;
  if (!SplitSyslogLine(line, s)) {
    counters_->Count(kUnknownService, Event{});
    return;
  }
  std::string_view service = MatchProgram(s.program, syslog_names_);
  // Another program's line is dropped uncounted, unlike one that cannot be split.
  if (!service.empty()) Message(service, s.text, cut, s.pid);
}

void Ingest::Record(std::string_view identifier, std::string_view message, std::string_view pid) {
  std::string_view service = MatchProgram(identifier, syslog_names_);
  if (!service.empty()) Message(service, message, false, pid);
}

void Ingest::Message(std::string_view service, std::string_view text, bool cut,
                     std::string_view pid) {
  // A cut line still counts for its service, but as an empty Event: a delivery record, say, would
  // lack the ')' that closes its reason.
  counters_->Count(service, cut ? Event{} : ParseMessage(service, text), pid);
  if (on_master_start_ && !cut) {
    if (std::string_view version = MasterStartVersion(service, text); !version.empty())
      on_master_start_(version);
  }
}

void Ingest::SourceUp(bool up) { counters_->SetSourceUp(up); }

void Ingest::ReadError() { counters_->CountReadError(); }

void Ingest::Untrusted(std::string_view identifier) {
  // The same name match as in Record keeps unrelated programs out of this figure.
  if (!MatchProgram(identifier, syslog_names_).empty()) untrusted_.Add();
}

void Ingest::Collect(platform::prom::MetricSink& sink) const {
  counters_->Collect(sink);
  // Relaxed order is enough, as the value only picks which metric to write.
  if (from_.load(std::memory_order_relaxed) == From::kFile) {
    skipped_bytes_.Collect(sink);
  } else {
    untrusted_.Collect(sink);
  }
}

}  // namespace mailgauge::maillog
