// The mail-log parser on arbitrary bytes: each line through the whole ingest
// (syslog forms, program names, handlers, counters), and through each daemon's
// handler directly; the event's texts must lie within the line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "maillog/counters.h"
#include "maillog/ingest.h"
#include "maillog/parser.h"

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

void Check(const Event& e, std::string_view text) {
  // Labels of fixed vocabularies point elsewhere; these come from the text.
  ExpectWithin(e.stage, text);
  ExpectWithin(e.code, text);
  ExpectWithin(e.dsn, text);
  if (e.delay < 0) std::abort();
  for (double d : e.delays)
    if (d < 0) std::abort();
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
