// Feeds arbitrary bytes, as the head of a queue file and as the start of a
// delay log, to the readers of the spool. Beyond crashes and sanitizer
// findings it checks their promises: a domain label is the domain part only,
// at most 255 bytes of hostname characters or UTF-8, each once and in order;
// a refusal leaves no domains; a status is a DSN code or "unknown"; a cut log
// never yields more records than the whole one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/text.h"
#include "spool/defer_log.h"
#include "spool/queue_file.h"

namespace {

namespace spool = mailgauge::spool;

void CheckLabel(const std::string& label) {
  if (label.empty() || label.size() > spool::kMaxDomainBytes) std::abort();
  if (!platform::text::IsValidUtf8(label)) std::abort();
  for (char c : label) {
    auto u = static_cast<unsigned char>(c);
    bool ok = u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_' || c == '[' || c == ']' || c == ':';
    if (!ok) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)spool::ParseArrivalTime(in);

  std::vector<std::string> domains{"stale"};
  platform::Error err = spool::PendingDomains(in, domains);
  if (err && !domains.empty()) std::abort();
  if (!std::is_sorted(domains.begin(), domains.end())) std::abort();
  if (std::adjacent_find(domains.begin(), domains.end()) != domains.end()) std::abort();
  for (const std::string& d : domains) CheckLabel(d);
  CheckLabel(spool::DomainLabel(in));

  std::size_t whole = 0, cut = 0;
  auto status = [](std::string_view s) {
    if (s != spool::kUnknownStatus && !spool::IsStatusCode(s)) std::abort();
  };
  spool::ForEachStatus(in, true, [&](std::string_view s) {
    status(s);
    ++whole;
  });
  spool::ForEachStatus(in, false, [&](std::string_view s) {
    status(s);
    ++cut;
  });
  if (cut > whole) std::abort();
  return 0;
}
