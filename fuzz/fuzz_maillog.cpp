// The mail-log parser on arbitrary bytes: each line through the whole ingest
// (syslog forms, program names, handlers, counters), and through each daemon's
// handler directly. The event's texts must lie within the line, every label
// must come from its closed vocabulary, a genuine delivery record around
// the input's text must read as Postfix wrote it or not at all, and a
// genuine blocklist reject around it must name its own list.
#include <cctype>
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

std::size_t Count(std::string_view t, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t i = t.find(what); i != std::string_view::npos; i = t.find(what, i + 1)) ++n;
  return n;
}

void Check(const Event& e, std::string_view text) {
  // Texts of fixed vocabularies point elsewhere; these come from the text.
  ExpectWithin(e.stage, text);
  ExpectWithin(e.code, text);
  ExpectWithin(e.dnsbl, text);
  for (char c : e.dnsbl)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_')
      std::abort();
  if (!std::isfinite(e.delay) || e.delay < 0 || e.delay > 1e9) std::abort();
  for (double d : e.delays)
    if (!std::isfinite(d) || d < 0 || d > 1e9) std::abort();
  if (!e.dsn.empty() && mailgauge::maillog::RegisteredDsn(e.dsn) != e.dsn) std::abort();
  switch (e.kind) {
    case mailgauge::maillog::Kind::kDelivery:
      // Postfix's fields start at the one place that can start them.
      if (!mailgauge::maillog::IsStatus(e.label) || Count(text, ">, relay=") != 1) std::abort();
      break;
    case mailgauge::maillog::Kind::kSmtpdReject:
      if (!mailgauge::maillog::IsStage(e.stage)) std::abort();
      break;
    case mailgauge::maillog::Kind::kSmtpdTls:
      if (!mailgauge::maillog::IsTlsProtocol(e.label)) std::abort();
      break;
    case mailgauge::maillog::Kind::kPostscreenAction:
    case mailgauge::maillog::Kind::kDnsblListing:
      break;
    default:
      if (!e.dnsbl.empty()) std::abort();
      break;
  }
}

constexpr std::string_view kAgents[] = {"smtp",  "lmtp",  "local",   "virtual", "pipe",
                                        "error", "retry", "discard", "qmgr",    "relay/smtp"};

// A genuine bounce or deferral whose recipient and reason are the input's
// (split at its first tab), as any delivery agent logs it in either address
// form: it is unrecognised or read as what Postfix decided, never as sent and
// never with another delay (an address holding ">, orig_to=<" may read as a
// shorter one and an orig_to).
void CheckGenuine(std::string_view input, std::string_view agent) {
  std::size_t tab = input.find('\t');
  std::string_view address = input.substr(0, tab);
  std::string_view reason = tab == std::string_view::npos ? "" : input.substr(tab + 1);
  bool bounced = input.size() % 2 == 0;
  std::string line =
      "4F1A2B: to=<" + std::string(address) + ">, relay=none, delay=" + (bounced ? "17" : "0.25") +
      ", delays=0/0/0/0, dsn=" + (bounced ? "5.1.1" : "4.4.1") +
      ", status=" + (bounced ? "bounced" : "deferred") + " (" + std::string(reason) + ")";
  Event e = mailgauge::maillog::ParseMessage(agent, line);
  if (e.kind == mailgauge::maillog::Kind::kUnrecognised) return;
  if (e.kind != mailgauge::maillog::Kind::kDelivery ||
      e.label != (bounced ? "bounced" : "deferred") || e.delay != (bounced ? 17 : 0.25) ||
      e.dsn != (bounced ? "5.1.1" : "4.4.1") || !address.starts_with(e.recipient))
    std::abort();
}

// A genuine blocklist reject whose sender, recipient and HELO name are the
// input's: it names its own list, whatever the client wrote after it.
void CheckGenuineReject(std::string_view input) {
  std::string line =
      "NOQUEUE: reject: RCPT from unknown[192.0.2.1]: 554 5.7.1 Service unavailable; Client host "
      "[192.0.2.1] blocked using zen.spamhaus.org; from=<" +
      std::string(input) + "> to=<" + std::string(input) + "> proto=ESMTP helo=<" +
      std::string(input) + ">";
  if (mailgauge::maillog::ParseMessage("smtpd", line).dnsbl != "zen.spamhaus.org") std::abort();
  // The local part of a listed sender is the client's: it may hide the
  // list, never name another.
  std::string sender = std::string(input) + "@listed.example";
  line =
      "NOQUEUE: reject: RCPT from x[192.0.2.1]: 554 5.7.1 Service unavailable; Sender address [" +
      sender + "] blocked using dbl.example.org; from=<" + sender + "> to=<a@b> proto=ESMTP";
  std::string_view list = mailgauge::maillog::ParseMessage("smtpd", line).dnsbl;
  if (!list.empty() && list != "dbl.example.org") std::abort();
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
    CheckGenuine(text, kAgents[static_cast<unsigned char>(line[0]) % std::size(kAgents)]);
    CheckGenuineReject(text);
  }
  // A scrape now and then: every label that was counted must publish.
  if (++runs % 256 == 0) {
    Discard sink;
    ingest->counters().Collect(sink);
  }
  return 0;
}
