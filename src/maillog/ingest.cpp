#include "maillog/ingest.h"

#include <utility>

#include "maillog/counters.h"
#include "maillog/parser.h"

namespace mailgauge::maillog {
namespace {

// The service of lines whose syslog form cannot be read: they might be ours,
// so they are counted rather than dropped.
constexpr std::string_view kUnknownService = "unknown";

}  // namespace

Ingest::Ingest(std::vector<std::string> syslog_names, const exporter::MailLogTopConfig& top)
    : syslog_names_(std::move(syslog_names)),
      counters_(std::make_unique<Counters>(Services::Load(kDefaultMasterCf), top)) {}

Ingest::~Ingest() = default;

void Ingest::Line(std::string_view line, bool cut) {
  SyslogLine s;
  if (!SplitSyslogLine(line, s)) {
    counters_->Count(kUnknownService, Event{});
    return;
  }
  std::string_view service = MatchProgram(s.program, syslog_names_);
  if (!service.empty()) Message(service, s.text, cut, s.pid);
}

void Ingest::Record(std::string_view identifier, std::string_view message) {
  std::string_view service = MatchProgram(identifier, syslog_names_);
  if (!service.empty()) Message(service, message, false);
}

void Ingest::Message(std::string_view service, std::string_view text, bool cut,
                     std::string_view pid) {
  counters_->Count(service, cut ? Event{} : ParseMessage(service, text), pid);
}

void Ingest::SourceUp(bool up) { counters_->SetSourceUp(up); }

void Ingest::ReadError() { counters_->CountReadError(); }

}  // namespace mailgauge::maillog
