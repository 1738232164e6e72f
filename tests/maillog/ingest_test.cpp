// The whole road from a line to a scrape: the real Postfix log, fed as file
// lines and as journal records, against the counts grep finds in it; and the
// lines that are not understood.
#include "maillog/ingest.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "maillog/parser.h"

namespace mailgauge::maillog {
namespace {

namespace prom = platform::prom;

// Samples as "name{label="value",...} value", histograms as _count and _sum.
struct Rendered : prom::MetricSink {
  // Ordered by key, which the top families test relies on when it erases whole families as ranges.
  std::map<std::string, double> samples;
  void Send(prom::Metric m) override {
    std::string labels;
    // Labels are joined in the descriptor's order and their values go in unescaped, so keys
    // written out in the tests must use the same order.
    for (std::size_t i = 0; i < m.label_values.size(); ++i) {
      labels += labels.empty() ? "{" : ",";
      labels += m.desc->variable_labels()[i] + "=\"" + m.label_values[i] + "\"";
    }
    if (!labels.empty()) labels += "}";
    const std::string& name = m.desc->fq_name();
    // Buckets are dropped; count and sum are enough to compare with figures taken from the log.
    if (m.histogram) {
      samples[name + "_count" + labels] = static_cast<double>(m.histogram->count);
      samples[name + "_sum" + labels] = m.histogram->sum;
    } else {
      samples[name + labels] = m.value;
    }
  }
};

// The counts live in the Ingest and the collector is made anew for each call, so one Ingest can be
// scraped again after more input.
Rendered Scrape(const std::shared_ptr<Ingest>& ingest) {
  Rendered r;
  NewMailLogCollector(ingest)->Collect(r);
  return r;
}

// A file that cannot be opened gives an empty vector, not an error, so a test that could pass on
// no lines has to check the size itself.
std::vector<std::string> FixtureLines() {
  std::ifstream in(FIXTURE_DIR "/postfix_mail.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The counts file: "name{labels} value"; a name without labels that the
// daemon publishes with labels stands for their sum.
void ExpectFixtureCounts(const Rendered& got) {
  std::ifstream in(FIXTURE_DIR "/postfix_mail_counts.txt");
  // A fatal assertion returns from this helper only; the calling test goes on, with the failure
  // recorded.
  ASSERT_TRUE(in);
  std::map<std::string, double> want;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // Split at the last space, because a label value may contain one: in `a{b="c d"} 3` the key is
    // `a{b="c d"}` and the value 3.
    std::size_t space = line.rfind(' ');
    want[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  ASSERT_FALSE(want.empty());
  std::set<std::string> names;
  for (const auto& [key, value] : want) {
    std::string name = key.substr(0, key.find('{'));
    names.insert(name);
    double sum = 0;
    bool found = false;
    for (const auto& [k, v] : got.samples) {
      // A bare x_total adds up x_total{a="1"} and x_total{a="2"}. The brace in the prefix keeps
      // out a longer name such as x_total_more. A key with labels matches only itself.
      if (k == key || (key.find('{') == std::string::npos && k.starts_with(key + "{"))) {
        sum += v;
        found = true;
      }
    }
    // Without this a wanted count of 0 would pass when the daemon publishes no such series.
    EXPECT_TRUE(found) << key;
    EXPECT_NEAR(sum, value, 1e-9) << key;
  }
  // Nothing counted that grep did not find.
  for (const auto& [key, value] : got.samples) {
    std::string name = key.substr(0, key.find('{'));
    // Only families named in the counts file are held to it, and series at zero pass. The whole
    // key must be listed, so a family given as a bare sum also needs a row for each of its
    // non-zero series.
    if (names.contains(name) && value != 0) {
      EXPECT_TRUE(want.contains(key)) << key << " " << value;
    }
  }
}

TEST(IngestTest, RealLogMatchesGrepCounts) {
  auto ingest = std::make_shared<Ingest>(std::vector<std::string>{"postfix"});
  std::vector<std::string> lines = FixtureLines();
  // Guards against a missing or truncated fixture.
  ASSERT_GT(lines.size(), 100u);
  for (const std::string& line : lines) ingest->Line(line);
  Rendered got = Scrape(ingest);
  ExpectFixtureCounts(got);
  for (const auto& [key, value] : got.samples) {
    // The key must be absent altogether; an unrecognised series at 0 would fail as well.
    EXPECT_FALSE(key.starts_with("postfix_log_unrecognised_lines_total")) << key << " " << value;
  }
}

// The differential capture (make_postfix_hostile.sh): hostile envelope
// addresses and forged replies through a real Postfix, under both
// info_log_address_format values. Each delivery the daemon counts has the
// status Postfix decided for its queue ID (the MX's messages, the bounce
// notices, postqueue -j: never the log text) and a delay within the
// capture; each one it does not count is an unrecognised line, never
// another status.
TEST(IngestTest, HostileCaptureCountsOnlyWhatPostfixDecided) {
  std::ifstream fates_in(FIXTURE_DIR "/postfix_hostile_fates.txt");
  ASSERT_TRUE(fates_in);
  std::map<std::string, std::string> fate;  // queue ID: status; one recipient a message
  std::map<std::string, int> decided;
  double seconds = 0;
  for (std::string line; std::getline(fates_in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::size_t space = line.find(' ');
    std::string key = line.substr(0, space), value = line.substr(space + 1);
    if (key == "seconds") {
      seconds = std::stod(value);
      continue;
    }
    // A second status for one queue ID would leave the expected answer ambiguous.
    ASSERT_TRUE(fate.emplace(key, value).second) << key;
    ++decided[value];
  }
  ASSERT_GT(seconds, 0);
  // Sent, deferred and bounced must each occur, or the comparison for one of them would prove
  // nothing.
  ASSERT_EQ(decided.size(), 3u);

  std::ifstream log(FIXTURE_DIR "/postfix_hostile.log");
  auto ingest = std::make_shared<Ingest>(std::vector<std::string>{"postfix"});
  auto journal = std::make_shared<Ingest>(std::vector<std::string>{"postfix"});
  std::map<std::string, int> counted;
  std::set<std::string> seen;
  int refused = 0, refused_unrecognised = 0;
  for (std::string line; std::getline(log, line);) {
    ingest->Line(line);
    SyslogLine s;
    ASSERT_TRUE(SplitSyslogLine(line, s)) << line;
    // The same message goes in by both entry points, so the two scrapes can be compared at the
    // end.
    journal->Record(s.program, s.text, s.pid);
    // "postfix/smtp" gives "smtp". With no slash, npos + 1 wraps to 0 and the whole name is kept.
    std::string_view service = s.program.substr(s.program.find('/') + 1);
    // Parsed here once more because the Ingest gives only totals, while the status and delay have
    // to be checked line by line.
    Event e = ParseMessage(service, s.text);
    // Which lines are delivery records is the test's own reading, used only
    // to tell a refused one from any other line.
    std::size_t colon = s.text.find(": to=<");
    // In "4F1A2B: to=<a@b>, ..." the match is at 6, which leaves "4F1A2B" as the queue ID. A line
    // without the match must not parse as a delivery.
    if (colon == std::string_view::npos) {
      EXPECT_NE(e.kind, Kind::kDelivery) << line;
      continue;
    }
    std::string queue_id(s.text.substr(0, colon));
    // If the match came from the middle of some other message, the text before it would be no
    // known queue ID and the test would stop here instead of skipping the line.
    ASSERT_TRUE(fate.contains(queue_id)) << line;
    EXPECT_TRUE(seen.insert(queue_id).second) << "one attempt a recipient: " << line;
    if (e.kind != Kind::kDelivery) {
      ++refused;
      // Adds 1 only for the unrecognised kind, so the two counters stay equal only if no refused
      // record was taken for something else.
      refused_unrecognised += e.kind == Kind::kUnrecognised;
      continue;
    }
    EXPECT_EQ(e.label, fate[queue_id]) << line;
    // No message can have waited longer than the capture ran, so a larger delay was not Postfix's
    // own.
    EXPECT_LE(e.delay, seconds) << line;
    ++counted[std::string(e.label)];
  }
  // Each ID seen is known and seen once, so equal sizes mean that the two sets are the same.
  EXPECT_EQ(seen.size(), fate.size()) << "every decision has its line";
  EXPECT_EQ(refused_unrecognised, refused);
  int total = 0;
  for (const auto& [status, n] : counted) total += n;
  EXPECT_EQ(total + refused, static_cast<int>(fate.size()));
  std::printf(
      "hostile capture: Postfix decided sent %d, deferred %d, bounced %d; counted sent %d, "
      "deferred %d, bounced %d; unrecognised %d\n",
      decided["sent"], decided["deferred"], decided["bounced"], counted["sent"],
      counted["deferred"], counted["bounced"], refused);

  // The daemon's figures are those counts, and its delays those of Postfix,
  // through the file and through the journal.
  Rendered got = Scrape(ingest), by_journal = Scrape(journal);
  // Removed from both sides, as the maps are then compared whole and two clock readings may
  // differ.
  for (Rendered* r : {&got, &by_journal})
    r->samples.erase("postfix_maillog_last_recognised_timestamp_seconds");  // the clock's
  EXPECT_EQ(by_journal.samples, got.samples);
  for (const char* status : {"sent", "deferred", "bounced"}) {
    double sum = 0, delays = 0;
    for (const auto& [key, value] : got.samples) {
      // The doubled brace prints as one, giving `status="sent"}`: the status has to be the last
      // label of the key.
      std::string want = fmt::format("status=\"{}\"}}", status);
      if (!key.ends_with(want)) continue;
      if (key.starts_with("postfix_delivery_attempts_total{")) sum += value;
      if (key.starts_with("postfix_delivery_delay_seconds_count{")) delays += value;
      if (key.starts_with("postfix_delivery_delay_seconds_sum{")) {
        // Each counted delay is at most the capture's length, so the sum of n of them is at most n
        // times that.
        EXPECT_LE(value, seconds * counted[status]) << key;
      }
    }
    EXPECT_EQ(sum, counted[status]) << status;
    EXPECT_EQ(delays, counted[status]) << status;
  }
}

TEST(IngestTest, JournalRecordsCountAsTheirLines) {
  auto ingest = std::make_shared<Ingest>(std::vector<std::string>{"postfix"});
  for (const std::string& line : FixtureLines()) {
    SyslogLine s;
    ASSERT_TRUE(SplitSyslogLine(line, s)) << line;
    // Only the program, text and pid are passed on; the counts must come out the same without the
    // rest of the line.
    ingest->Record(s.program, s.text, s.pid);
  }
  ExpectFixtureCounts(Scrape(ingest));
}

TEST(IngestTest, EveryLineOfOursIsCountedAndOnlyThose) {
  auto ingest = std::make_shared<Ingest>(std::vector<std::string>{"postfix"});
  ingest->Line("Dec 15 13:57:55 mx dovecot[1]: imap-login: Login: user=<u>");
  ingest->Record("dovecot", "imap-login: Login");
  // The configured name "postfix" also covers the instance "postfix-out", and its service is
  // counted as plain "smtp".
  ingest->Line(
      "Dec 15 13:57:55 mx postfix-out/smtp[1]: connect to a[192.0.2.1]:25: No route to host");
  ingest->Line("Dec 15 13:57:55 mx postfix/smtpd[1]: something new in Postfix 9");
  // A cut line counts as a line of qmgr and as unrecognised, but not as a removal. The whole line
  // after it makes the removed total 1.
  ingest->Line("Dec 15 13:57:55 mx postfix/qmgr[1]: 4F1A2B: rem", true);  // cut
  ingest->Line("Dec 15 13:57:55 mx postfix/qmgr[1]: 4F1A2B: removed");
  // The length is given because the text begins with a NUL, which would end a plain C string at
  // once. With no program to read, it is counted under "unknown".
  ingest->Line(std::string_view("\x00\xff garbage", 10));
  // The severity prefix is enough for this to be understood despite the invalid byte, so smtpd has
  // two lines and only one unrecognised.
  ingest->Record("postfix/smtpd", "warning: bad\xff reply");
  ingest->SourceUp(true);
  ingest->ReadError();

  Rendered got = Scrape(ingest);
  std::map<std::string, double> want = {
      {"postfix_log_lines_total{service=\"smtp\"}", 1},
      {"postfix_log_lines_total{service=\"smtpd\"}", 2},
      {"postfix_log_lines_total{service=\"qmgr\"}", 2},
      {"postfix_log_lines_total{service=\"unknown\"}", 1},
      {"postfix_log_unrecognised_lines_total{service=\"smtpd\"}", 1},
      {"postfix_log_unrecognised_lines_total{service=\"qmgr\"}", 1},
      {"postfix_log_unrecognised_lines_total{service=\"unknown\"}", 1},
      {"postfix_log_messages_total{service=\"smtpd\",severity=\"warning\"}", 1},
      {"postfix_smtp_connect_failures_total{reason=\"no_route\"}", 1},
      {"postfix_messages_removed_total", 1},
      {"postfix_maillog_source_up", 1},
      {"postfix_maillog_read_errors_total", 1},
  };
  // Indexing yields 0 for a missing series, which then fails against its wanted value.
  for (const auto& [key, value] : want) EXPECT_EQ(got.samples[key], value) << key;
  double lines = 0;
  for (const auto& [key, value] : got.samples)
    if (key.starts_with("postfix_log_lines_total")) lines += value;
  // The sum of 1 smtp, 2 smtpd, 2 qmgr and 1 unknown, so the two dovecot messages were counted
  // under no label at all.
  EXPECT_EQ(lines, 6);
}

// With `top:`, the real log's top families add up to the counters of the
// same events, and name the fixture's one user; without it there are none.
TEST(IngestTest, TopFamiliesAgreeWithTheCounters) {
  exporter::MailLogTopConfig top;
  top.Enabled = true;
  auto with = std::make_shared<Ingest>(std::vector<std::string>{"postfix"}, top);
  auto without = std::make_shared<Ingest>(std::vector<std::string>{"postfix"});
  double submissions = 0, recipients = 0;
  std::set<std::string> submitted;  // queue IDs, until their first activation
  for (const std::string& line : FixtureLines()) {
    with->Line(line);
    without->Line(line);
    // In "postfix/qmgr[1]: 4F1A2B: removed" the ID runs from after "]: " to the next colon, giving
    // "4F1A2B".
    std::size_t id = line.find("]: ") + 3;
    std::string queue_id = line.substr(id, line.find(':', id) - id);
    if (line.find("/smtpd[") != std::string::npos && line.find(": client=") != std::string::npos &&
        line.ends_with(", sasl_username=fixture@fixture.invalid")) {
      ++submissions;
      submitted.insert(queue_id);
    }
    // The erase comes last so that only a qmgr line with a recipient count uses up the ID. A
    // message activated again later finds its ID gone, and its recipients are not added twice.
    if (std::size_t n = line.find(", nrcpt="); line.find("/qmgr[") != std::string::npos &&
                                               n != std::string::npos &&
                                               submitted.erase(queue_id) == 1) {
      recipients += std::stod(line.substr(n + 8));
    }
  }
  auto sum = [](const Rendered& r, std::string_view family) {
    double total = 0;
    for (const auto& [key, value] : r.samples) {
      // The family name must be the whole key or be followed by its labels, so a longer name with
      // the same beginning is not added in.
      if (key.starts_with(family) && (key.size() == family.size() || key[family.size()] == '{'))
        total += value;
    }
    return total;
  };
  Rendered got = Scrape(with);
  ASSERT_GT(submissions, 0);
  EXPECT_EQ(
      got.samples.at("postfix_top_sasl_user_messages{sasl_username=\"fixture@fixture.invalid\"}"),
      submissions);
  EXPECT_EQ(sum(got, "postfix_top_sasl_user_messages"), submissions);
  ASSERT_GT(recipients, 0);
  EXPECT_EQ(
      got.samples.at("postfix_top_sasl_user_recipients{sasl_username=\"fixture@fixture.invalid\"}"),
      recipients);
  EXPECT_EQ(sum(got, "postfix_top_sasl_user_recipients"), recipients);
  // This and the next check keep the sum below from holding as 0 = 0 + 0.
  EXPECT_GT(sum(got, "postfix_smtpd_rejects_total"), 0);
  EXPECT_GT(got.samples.at("postfix_postscreen_actions_total{action=\"reject\"}"), 0);
  EXPECT_EQ(sum(got, "postfix_top_client_rejects"),
            sum(got, "postfix_smtpd_rejects_total") +
                got.samples.at("postfix_postscreen_actions_total{action=\"reject\"}"));
  EXPECT_EQ(got.samples.at("postfix_top_client_rejects{client=\"127.0.0.3\"}"), 1)
      << "postscreen's client";
  EXPECT_EQ(sum(got, "postfix_top_client_auth_failures"),
            sum(got, "postfix_smtpd_sasl_failures_total"));
  for (std::string_view status : {"sent", "deferred", "bounced"}) {
    double attempts = 0, by_domain = 0;
    for (const auto& [key, value] : got.samples) {
      std::string label = fmt::format("status=\"{}\"", status);
      // Searched for anywhere in the key, so the position of the status among the labels does not
      // matter.
      if (key.starts_with("postfix_delivery_attempts_total{") && key.find(label) != key.npos)
        attempts += value;
      if (key.starts_with("postfix_top_destination_attempts{") && key.find(label) != key.npos)
        by_domain += value;
    }
    EXPECT_GT(attempts, 0) << status;
    EXPECT_EQ(by_domain, attempts) << status;
  }
  // Taken over all series, this also catches a status outside the three above that only one of the
  // families has.
  EXPECT_EQ(sum(got, "postfix_top_destination_attempts"),
            sum(got, "postfix_delivery_attempts_total"));
  Rendered plain = Scrape(without);
  EXPECT_EQ(got.samples.at("postfix_smtp_tls_connections_total{level=\"Untrusted\"}"), 1)
      << "the fixture's one outbound session";
  for (const auto& [key, value] : plain.samples) {
    EXPECT_FALSE(key.starts_with("postfix_top_") || key.starts_with("postfix_smtp_tls_")) << key;
  }
  // "|" is the character after "{" in ASCII, so the range holds exactly the keys that begin with
  // this name and a brace.
  got.samples.erase(got.samples.lower_bound("postfix_smtp_tls_connections_total{"),
                    got.samples.lower_bound("postfix_smtp_tls_connections_total|"));
  // The backquote follows "_" in ASCII, so this range is every key beginning with "postfix_top_".
  got.samples.erase(got.samples.lower_bound("postfix_top_"),
                    got.samples.lower_bound("postfix_top`"));
  EXPECT_EQ(got.samples.size(), plain.samples.size()) << "nothing else changes";
}

}  // namespace
}  // namespace mailgauge::maillog

namespace mailgauge::maillog {
namespace {

// Each source's own family is published with that source only; an untrusted
// entry counts only under our program names, and never as a line.
TEST(IngestTest, SourceFamiliesFollowTheSource) {
  auto ingest = std::make_shared<Ingest>(std::vector<std::string>{"postfix"});
  // Counted before any call to Reading, when the Ingest publishes the file's families.
  ingest->Skipped(1000);
  Rendered file = Scrape(ingest);
  EXPECT_EQ(file.samples["postfix_maillog_skipped_bytes_total"], 1000);
  EXPECT_FALSE(file.samples.contains("postfix_maillog_untrusted_lines_total"));

  // Changes which source's family is published from here on; the 1000 bytes already counted must
  // vanish from the next scrape.
  ingest->Reading(Ingest::From::kJournal);
  ingest->Untrusted("postfix/qmgr");
  ingest->Untrusted("postfix-out/smtp");
  ingest->Untrusted("dovecot");
  Rendered journal = Scrape(ingest);
  // The two Postfix instances count and dovecot does not.
  EXPECT_EQ(journal.samples["postfix_maillog_untrusted_lines_total"], 2);
  EXPECT_FALSE(journal.samples.contains("postfix_maillog_skipped_bytes_total"));
  for (const auto& [key, value] : journal.samples) {
    EXPECT_FALSE(key.starts_with("postfix_log_lines_total")) << key;
  }
}

}  // namespace
}  // namespace mailgauge::maillog
