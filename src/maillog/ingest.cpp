#include "maillog/ingest.h"

#include <utility>

#include "maillog/counters.h"

namespace mailgauge::maillog {
namespace {

// "Mmm dd hh:mm:ss host prog[pid]: text": the program and the text.
bool SplitSyslog(std::string_view line, std::string_view& program, std::string_view& text) {
  if (line.size() < 16 || line[15] != ' ') return false;
  line.remove_prefix(16);
  std::size_t host_end = line.find(' ');
  if (host_end == std::string_view::npos) return false;
  line.remove_prefix(host_end + 1);
  std::size_t colon = line.find(": ");
  if (colon == std::string_view::npos) return false;
  program = line.substr(0, colon);
  if (std::size_t bracket = program.find('['); bracket != std::string_view::npos)
    program = program.substr(0, bracket);
  text = line.substr(colon + 2);
  return true;
}

}  // namespace

Ingest::Ingest(std::vector<std::string> syslog_names)
    : syslog_names_(std::move(syslog_names)), counters_(std::make_unique<Counters>()) {}

Ingest::~Ingest() = default;

std::string_view Ingest::Service(std::string_view program) const {
  std::size_t slash = program.find('/');
  std::string_view name = program.substr(0, slash);
  for (const std::string& want : syslog_names_) {
    if (name == want ||
        (name.size() > want.size() + 1 && name.starts_with(want) && name[want.size()] == '-'))
      return slash == std::string_view::npos ? program : program.substr(slash + 1);
  }
  return {};
}

void Ingest::Line(std::string_view line, bool cut) {
  std::string_view program, text;
  if (!SplitSyslog(line, program, text)) return;
  std::string_view service = Service(program);
  if (!service.empty()) Message(service, text, cut);
}

void Ingest::Record(std::string_view identifier, std::string_view message) {
  std::string_view service = Service(identifier);
  if (!service.empty()) Message(service, message, false);
}

void Ingest::Message(std::string_view service, std::string_view text, bool cut) {
  counters_->CountLine(service, !cut && !text.empty());
}

void Ingest::SourceUp(bool up) { counters_->SetSourceUp(up); }

void Ingest::ReadError() { counters_->CountReadError(); }

}  // namespace mailgauge::maillog
