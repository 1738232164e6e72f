// Queue files, delay logs and the figures of a queue listing as text, for the
// tests that hold the queue watch and the memo to a fresh listing.
//
//   std::string body = testsupport::Message(arrival, "a@x.example b@y.example");
//   EXPECT_EQ(testsupport::Render(watched), testsupport::Render(listed));
#pragma once

#include <cstddef>
#include <sstream>
#include <string>

#include "queue_record.h"
#include "spool/queue_scan.h"

namespace testsupport {

// A queue file as Postfix writes it: sizes, arrival, sender, one `R` record
// per whitespace-separated recipient, then the content.
inline std::string Message(long arrival, const std::string& recipients) {
  std::string body = QueueRecord('C', "             308              12                1") +
                     QueueRecord('T', std::to_string(arrival) + " 0") +
                     QueueRecord('S', "s@example.org");
  std::istringstream in(recipients);
  for (std::string r; in >> r;) body += QueueRecord('R', r);
  return body + QueueRecord('M', "") + std::string(100, 'x');
}

// One recipient's record of a delay log.
inline std::string DelayLog(const std::string& status) {
  return "\nrecipient=a@b.example\nstatus=" + status + "\n\n";
}

// Everything a scrape shows of a listing, as text, so that two compare whole:
// the `top` keys of each summary by name, the rest summed.
inline std::string Render(const mailgauge::spool::QueueStats& s, std::size_t top = 20) {
  std::ostringstream out;
  out << "count " << s.count << " size " << s.size << " error " << s.error.message() << "\n";
  if (s.ages) {
    platform::prom::Histogram h = s.ages->AsHistogram();
    out << "ages " << h.count << " " << h.sum << " oldest " << s.ages->OldestAgeSeconds();
    for (const auto& b : h.buckets) out << " " << b.second;
    out << "\n";
  }
  for (const auto& hh : {s.domains, s.statuses}) {
    if (!hh) continue;
    mailgauge::spool::HeavyHitters::Top t = hh->Summarize(top);
    for (const mailgauge::spool::HeavyHitters::Entry& e : t.named) {
      out << e.key << "=" << e.count << "@" << e.least << " ";
    }
    out << "other=" << t.other << "@" << t.other_least << "\n";
  }
  return out.str();
}

}  // namespace testsupport
