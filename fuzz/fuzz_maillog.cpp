// The mail-log parser on arbitrary bytes: each line through the whole ingest
// (syslog forms, program names, handlers, counters), and through each daemon's
// handler directly. The event's texts must lie within the line, every label
// must come from its closed vocabulary, and a delivery's status must be the
// last "status=" outside brackets and quotes before its reason.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "maillog/counters.h"
#include "maillog/ingest.h"
#include "maillog/parser.h"
#include "maillog/vocabulary.h"

namespace {

using mailgauge::maillog::Event;

class Discard : public platform::prom::MetricSink {
 public:
  void Send(platform::prom::Metric) override {}
};

void ExpectWithin(std::string_view part, std::string_view whole) {
  if (part.empty()) return;
  if (part.data() < whole.data() || part.data() + part.size() > whole.data() + whole.size())
    std::abort();
}

// The value of the last "status=" at the start of the text or after a space,
// outside "<...>" and double quotes, before the first " (" outside them: read
// without the field reader, to judge it.
std::string_view LastStatus(std::string_view t) {
  std::string_view found;
  bool angle = false, quoted = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (quoted) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        quoted = false;
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (angle) {
      angle = c != '>';
    } else if (c == '<') {
      angle = true;
    } else if (t.substr(i).starts_with(" (")) {
      break;
    } else if ((i == 0 || t[i - 1] == ' ') && t.substr(i).starts_with("status=")) {
      std::string_view v = t.substr(i + 7);
      found = v.substr(0, v.find_first_of(" ,"));
    }
  }
  return found;
}

void Check(const Event& e, std::string_view text) {
  // Texts of fixed vocabularies point elsewhere; these come from the text.
  ExpectWithin(e.stage, text);
  ExpectWithin(e.code, text);
  if (!std::isfinite(e.delay) || e.delay < 0 || e.delay > 1e9) std::abort();
  for (double d : e.delays)
    if (!std::isfinite(d) || d < 0 || d > 1e9) std::abort();
  if (!e.dsn.empty() && mailgauge::maillog::RegisteredDsn(e.dsn) != e.dsn) std::abort();
  switch (e.kind) {
    case mailgauge::maillog::Kind::kDelivery:
      if (!mailgauge::maillog::IsStatus(e.label) || e.label != LastStatus(text)) std::abort();
      break;
    case mailgauge::maillog::Kind::kSmtpdReject:
      if (!mailgauge::maillog::IsStage(e.stage)) std::abort();
      break;
    case mailgauge::maillog::Kind::kSmtpdTls:
      if (!mailgauge::maillog::IsTlsProtocol(e.label)) std::abort();
      break;
    default:
      break;
  }
}

constexpr std::string_view kServices[] = {
    "smtpd",          "cleanup", "qmgr",      "smtp",    "lmtp",       "local",           "virtual",
    "pipe",           "error",   "retry",     "bounce",  "postscreen", "pickup",          "master",
    "postfix-script", "anvil",   "postsuper", "dnsblog", "tlsproxy",   "submission/smtpd"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* ingest = new mailgauge::maillog::Ingest(std::vector<std::string>{"postfix"});
  static unsigned runs = 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    std::size_t nl = input.find('\n');
    std::string_view line = input.substr(0, nl);
    input.remove_prefix(nl == std::string_view::npos ? input.size() : nl + 1);

    ingest->Line(line, line.size() % 7 == 0);
    if (line.empty()) continue;
    std::string_view service =
        kServices[static_cast<unsigned char>(line[0]) % std::size(kServices)];
    std::string_view text = line.substr(1);
    Check(mailgauge::maillog::ParseMessage(service, text), text);
  }
  // A scrape now and then: every label that was counted must publish.
  if (++runs % 256 == 0) {
    Discard sink;
    ingest->counters().Collect(sink);
  }
  return 0;
}
