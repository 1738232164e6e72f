// Blocklists by name: the lists main.cf names, the rejects and listings that
// name one, and a forged name that never becomes a label.
#include "maillog/dnsbl.h"

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../support/temp_dir.h"
#include "maillog/counters.h"
#include "maillog/ingest.h"
#include "maillog/parser.h"
#include "platform/log/line_logger.h"
#include "samples.h"

namespace mailgauge::maillog {
namespace {

namespace prom = platform::prom;
using Names = std::vector<std::string>;

// Checks how blocklist names travel from main.cf text and Postfix log lines to counter labels.
// DnsblLists::Read turns main.cf text into an ordered set of names, ParseMessage takes the name
// out of a log line without seeing that set, and Counters brings the two together, putting a name
// outside the set under "other". Later tests replay a recorded log through Ingest, then rewrite
// main.cf under a live DnsblConfig and Counters, where the order of writes, looks and collects is
// what is being tested.
TEST(DnsblListsTest, ReadsTheListsOfRealConfigurations) {
  struct {
    const char* what;
    // The text of the file itself, which is what Read takes; DnsblConfig and Counters take a path
    // instead.
    std::string main_cf;
    // Compared in order: a list stands where it is first named and repeats add nothing. In the
    // first case dbl.spamhaus.org is the argument of three restrictions but appears once, between
    // zen.spamhaus.org and bl.spamcop.net.
    Names lists;
    // How many complaints Read makes; a case that omits it expects silence. The $names case
    // expects 3, for $rbl, ${rbl} and $rbl*2: $smtpd_client_restrictions stands where a
    // restriction would, not as a list's name, and costs no note. In the last but one case the
    // second smtpd_recipient_restrictions replaces the first, so first.example.org is not among
    // the lists.
    std::size_t notes = 0;
  } cases[] = {
      {"continued lines, filters, warn_if_reject",
       "smtpd_recipient_restrictions =\n"
       "    permit_mynetworks,\n"
       "    permit_sasl_authenticated,\n"
       "    reject_unauth_destination,\n"
       "    reject_rbl_client zen.spamhaus.org=127.0.0.[2..11],\n"
       "\treject_rhsbl_sender dbl.spamhaus.org=127.0.1.[2..99],\n"
       "    reject_rhsbl_helo dbl.spamhaus.org=127.0.1.[2..99],\n"
       "    reject_rhsbl_reverse_client dbl.spamhaus.org=127.0.1.[2..99],\n"
       "    warn_if_reject reject_rbl_client bl.spamcop.net,\n"
       "    permit\n",
       {"zen.spamhaus.org", "dbl.spamhaus.org", "bl.spamcop.net"}},
      {"one line, commas without blanks, several parameters",
       "smtpd_client_restrictions = permit_mynetworks,reject_rbl_client b.barracudacentral.org,"
       "reject_rbl_client psbl.surriel.com\n"
       "smtpd_sender_restrictions = reject_rhsbl_sender dbl.example.org\n"
       "smtpd_helo_restrictions = reject_rhsbl_helo dbl.example.org\n"
       "smtpd_relay_restrictions = reject_rhsbl_client rhsbl.example.net "
       "reject_rhsbl_recipient rcpt.example.net\n",
       {"b.barracudacentral.org", "psbl.surriel.com", "dbl.example.org", "rhsbl.example.net",
        "rcpt.example.net"}},
      {"postscreen's sites: weights and filters stripped, allowlists left out",
       "postscreen_dnsbl_threshold = 3\n"
       "postscreen_dnsbl_sites = zen.spamhaus.org*3\n"
       "        b.barracudacentral.org=127.0.0.[2..11]*2\n"
       "        bl.spameatingmonkey.net*2\n"
       "        list.dnswl.org=127.0.[0..255].0*-2\n"
       "        list.dnswl.org=127.0.[0..255].[1..3]*-3\n"
       "        bl.mailspike.net\n",
       {"zen.spamhaus.org", "b.barracudacentral.org", "bl.spameatingmonkey.net",
        "bl.mailspike.net"}},
      {"a restriction class",
       "smtpd_restriction_classes = strict, loose\n"
       "strict = reject_rbl_client strict.example.net\n"
       "loose = permit\n"
       "smtpd_recipient_restrictions = check_recipient_access hash:/etc/postfix/access\n",
       {"strict.example.net"}},
      {"$names are not expanded: left out, with a line each",
       "rbl = zen.spamhaus.org\n"
       "smtpd_recipient_restrictions = $smtpd_client_restrictions, reject_rbl_client $rbl,\n"
       "  reject_rbl_client ${rbl}, reject_rbl_client bl.spamcop.net\n"
       "postscreen_dnsbl_sites = $rbl*2\n",
       {"bl.spamcop.net"},
       3},
      {"what names no list",
       "#smtpd_recipient_restrictions = reject_rbl_client old.example.org\n"
       "notes = reject_rbl_client fake.example.org\n"
       "smtpd_recipient_restrictions = reject_rbl_client first.example.org\n"
       "smtpd_recipient_restrictions = permit_dnswl_client list.dnswl.org, reject_rbl_client\n"
       "smtpd_data_restrictions = reject_rbl_client other, reject_rbl_client a\"b.example\n",
       {},
       2},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> notes;
    DnsblLists l = DnsblLists::Read(c.main_cf, &notes);
    EXPECT_EQ(l.Names(), c.lists) << c.what;
    EXPECT_EQ(notes.size(), c.notes) << c.what << ": " << fmt::format("{}", fmt::join(notes, "|"));
    // A configured name must come back unchanged as its own label. Names() alone would not show
    // this, since Label is the step that decides between a name and "other".
    for (const std::string& name : c.lists) EXPECT_EQ(l.Label(name), name) << c.what;
  }
  std::vector<std::string> notes;
  DnsblLists l = DnsblLists::Read("smtpd_client_restrictions = reject_rbl_client $rbl\n", &notes);
  // The whole text is compared here, because the table checks just the number of notes. The note
  // carries both the parameter and the value as written, so an operator can find the entry.
  EXPECT_EQ(notes, Names{"maillog: main.cf smtpd_client_restrictions: $rbl is not a DNS name "
                         "($names are not expanded); rejects naming its list count as other"});
}

TEST(DnsblListsTest, KeepsTheFirstListsUnderTheCapAndSaysSoBounded) {
  std::string main_cf = "smtpd_recipient_restrictions =";
  // The newline and blanks before each entry make it a continuation line, so all 70 names, l0 to
  // l69, belong to the one parameter.
  for (int i = 0; i < 70; ++i) main_cf += fmt::format("\n  reject_rbl_client l{}.example.org", i);
  // One more list from another parameter, to show that the cap is shared by the whole file and not
  // counted afresh for each parameter.
  main_cf += "\npostscreen_dnsbl_sites = zen.spamhaus.org\n";
  std::vector<std::string> notes;
  DnsblLists l = DnsblLists::Read(main_cf, &notes);
  ASSERT_EQ(l.Names().size(), DnsblLists::kMaxLists);
  // The cap is 64, so l0 to l63 stay and the last kept name is l63. Names past the cap are dropped
  // without pushing out earlier ones.
  EXPECT_EQ(l.Names().back(), "l63.example.org");
  EXPECT_EQ(l.Label("l63.example.org"), "l63.example.org");
  // The first name past the cap. It is in main.cf, yet its rejects share a label with names
  // main.cf does not hold, which bounds the number of label values.
  EXPECT_EQ(l.Label("l64.example.org"), "other");
  EXPECT_EQ(l.Label("zen.spamhaus.org"), "other");
  // Seven lists are over the cap, l64 to l69 and zen.spamhaus.org, but they share a single note.
  EXPECT_EQ(notes, Names{"maillog: main.cf names more than 64 DNS blocklists; rejects naming "
                         "the others count as other"});
  // A megabyte of $names: a bounded say.
  main_cf = "smtpd_recipient_restrictions =";
  for (int i = 0; i < 50000; ++i) main_cf += "\n  reject_rbl_client $rbl";
  // Emptied so that the size checked below belongs to the second read alone.
  notes.clear();
  EXPECT_TRUE(DnsblLists::Read(main_cf, &notes).Names().empty());
  // Up to 64 values get a note of their own, and one closing note counts the rest: 65 in all for
  // 50000 bad values, the last one saying 50000 - 64 = 49936.
  ASSERT_EQ(notes.size(), DnsblLists::kMaxLists + 1);
  EXPECT_EQ(notes.back(),
            "maillog: main.cf: 49936 more values that are not DNS names are left out");
}

// The list each line names, as Postfix's smtpd, postscreen and dnsblog write
// them; what a client or a DNSBL's text holds names none.
TEST(DnsblParseTest, NamesOnlyWhatPostfixWrote) {
  // Each row gives a line and what the parser must make of it. The kind and the list are separate
  // results: a reject whose list cannot be told keeps its reject kind with an empty list, so it
  // still counts as a reject. A dnsblog line of the wrong form is different: it falls back to
  // kRecognised, as there is no listing left to count.
  struct {
    std::string_view service, text;
    Kind kind;
    // Empty means that the line names no list. A name here need not be configured: the row
    // expecting evil.example passes the parser because the reply has the right form, and it is the
    // counters that later put such a name under "other".
    std::string_view list;
  } cases[] = {
      {"smtpd",
       "NOQUEUE: reject: RCPT from unknown[192.0.2.1]: 554 5.7.1 Service unavailable; Client "
       "host [192.0.2.1] blocked using zen.spamhaus.org; https://www.spamhaus.org/query/ip/"
       "192.0.2.1; from=<a@b.example> to=<c@d.example> proto=ESMTP helo=<x>",
       Kind::kSmtpdReject, "zen.spamhaus.org"},
      {"submission/smtpd",
       "4F1A2B: reject: RCPT from x.example[2001:db8::1]: 554 5.7.1 Service unavailable; Client "
       "host [2001:db8::1] blocked using zen.spamhaus.org; from=<a@b> to=<c@d> proto=ESMTP "
       "helo=<x>",
       Kind::kSmtpdReject, "zen.spamhaus.org"},
      // smtpd logs the list without the filter main.cf gives it.
      {"smtpd",
       "NOQUEUE: reject: RCPT from x[192.0.2.1]: 554 5.7.1 Service unavailable; Client host "
       "[192.0.2.1] blocked using zen.spamhaus.org=127.0.0.[2..11]; from=<a@b>",
       Kind::kSmtpdReject, ""},
      {"smtpd",
       "NOQUEUE: reject: RCPT from localhost[127.0.0.1]: 554 5.7.1 Service unavailable; Sender "
       "address [a@listed.invalid] blocked using dbl.dnsbl.invalid; listed by the dbl fixture; "
       "from=<a@listed.invalid> to=<u@fixture.invalid> proto=ESMTP helo=<client.invalid>",
       Kind::kSmtpdReject, "dbl.dnsbl.invalid"},
      // A local part quoting the reply: two places could end the address.
      {"smtpd",
       "NOQUEUE: reject: RCPT from localhost[127.0.0.1]: 554 5.7.1 Service unavailable; Sender "
       "address [\"x@evil.example] blocked using zen.spamhaus.org; \"@listed.invalid] blocked "
       "using dbl.dnsbl.invalid; from=<\"x@evil.example] blocked using zen.spamhaus.org; "
       "\"@listed.invalid> to=<u@fixture.invalid> proto=ESMTP helo=<x>",
       Kind::kSmtpdReject, ""},
      {"smtpd",
       "NOQUEUE: reject: RCPT from localhost[127.0.0.1]: 554 5.7.1 Service unavailable; "
       "Recipient address [\"x] blocked using zen.spamhaus.org\"@d.example] blocked using "
       "rcpt.example.net; from=<a@b> to=<\"x] blocked using zen.spamhaus.org\"@d.example>",
       Kind::kSmtpdReject, "rcpt.example.net"},
      {"smtpd",
       "NOQUEUE: reject: MAIL from x[192.0.2.1]: 554 5.7.1 Service unavailable; Sender address "
       "[b.example] blocked using dbl.spamhaus.org; from=<a@b.example> proto=ESMTP helo=<x>",
       Kind::kSmtpdReject, "dbl.spamhaus.org"},
      {"smtpd",
       "NOQUEUE: reject: RCPT from x[192.0.2.1]: 554 5.7.1 Service unavailable; Helo command "
       "[bad.example] blocked using dbl.example.org; from=<a@b> to=<c@d> proto=ESMTP "
       "helo=<bad.example>",
       Kind::kSmtpdReject, "dbl.example.org"},
      {"smtpd",
       "NOQUEUE: reject: RCPT from unknown[192.0.2.1]: 554 5.7.1 Service unavailable; "
       "Unverified Client host [x.example] blocked using dbl.example.org; from=<a@b> to=<c@d> "
       "proto=ESMTP helo=<x>",
       Kind::kSmtpdReject, "dbl.example.org"},
      {"smtpd",
       "NOQUEUE: reject: RCPT from x[192.0.2.1]: 554 Service unavailable; Recipient address "
       "[d.example] blocked using rcpt.example.net",
       Kind::kSmtpdReject, "rcpt.example.net"},
      // A client's HELO and sender, and a reply that is not the blocklist's.
      {"smtpd",
       "NOQUEUE: reject: RCPT from x[192.0.2.1]: 450 4.7.1 <Service unavailable; Client host "
       "[1.2.3.4] blocked using zen.spamhaus.org>: Helo command rejected: Host not found; "
       "from=<a@b> to=<c@d> proto=ESMTP helo=<Service unavailable; Client host [1.2.3.4] "
       "blocked using zen.spamhaus.org>",
       Kind::kSmtpdReject, ""},
      {"smtpd",
       "NOQUEUE: reject: RCPT from x[192.0.2.1]: 554 5.7.1 Service unavailable; Sender address "
       "[x] blocked using evil.example; y] blocked using zen.spamhaus.org; from=<a@b>",
       Kind::kSmtpdReject, "evil.example"},
      {"smtpd",
       "NOQUEUE: reject: RCPT from x[192.0.2.1]: 554 5.7.1 Service unavailable; Sender address "
       "[a b] blocked using zen.spamhaus.org; from=<a@b>",
       Kind::kSmtpdReject, ""},
      {"smtpd",
       "NOQUEUE: reject: RCPT from x[192.0.2.1]: 554 5.7.1 Service unavailable; Client host "
       "[192.0.2.1] blocked using zen.spamhaus.org<x>; from=<a@b>",
       Kind::kSmtpdReject, ""},
      {"smtpd",
       "NOQUEUE: reject: RCPT from x[192.0.2.1]: 554 5.7.1 Service unavailable; Client host "
       "[192.0.2.1] blocked by zen.spamhaus.org",
       Kind::kSmtpdReject, ""},
      {"smtpd",
       "A1B2C3: milter-reject: END-OF-MESSAGE from x[192.0.2.1]: 5.7.1 Service unavailable; "
       "Client host [192.0.2.1] blocked using zen.spamhaus.org; from=<a@b> to=<c@d>",
       Kind::kSmtpdReject, ""},
      {"smtpd",
       "NOQUEUE: reject_warning: RCPT from x[192.0.2.1]: 554 5.7.1 Service unavailable; Client "
       "host [192.0.2.1] blocked using zen.spamhaus.org; from=<a@b> to=<c@d>",
       Kind::kRecognised, ""},
      {"postscreen",
       "NOQUEUE: reject: RCPT from [192.0.2.9]:4567: 550 5.7.1 Service unavailable; client "
       "[192.0.2.9] blocked using zen.spamhaus.org; from=<a@b>, to=<c@d>, proto=ESMTP, "
       "helo=<x>",
       Kind::kPostscreenAction, "zen.spamhaus.org"},
      {"postscreen",
       "NOQUEUE: reject: RCPT from [192.0.2.9]:4567: 550 5.5.1 Protocol error; from=<Service "
       "unavailable; client [1.2.3.4] blocked using zen.spamhaus.org>, to=<c@d>, proto=ESMTP, "
       "helo=<x>",
       Kind::kPostscreenAction, ""},
      {"dnsblog", "addr 192.0.2.9 listed by domain zen.spamhaus.org as 127.0.0.4",
       Kind::kDnsblListing, "zen.spamhaus.org"},
      {"dnsblog", "addr 2001:db8::9 listed by domain zen.spamhaus.org as 127.0.0.4",
       Kind::kDnsblListing, "zen.spamhaus.org"},
      {"dnsblog", "addr 192.0.2.9 listed by domain zen.spamhaus.org=127.0.0.[2..11] as 127.0.0.4",
       Kind::kRecognised, ""},
      {"dnsblog", "addr 192.0.2.9 listed by domain zen.spamhaus.org as x y", Kind::kRecognised, ""},
      {"dnsblog", "addr x] listed by domain zen.spamhaus.org as 127.0.0.4", Kind::kRecognised, ""},
  };
  // The bracketed text can come from a client, so it may hold the very words that end it. In the
  // recipient row the first "] blocked using zen.spamhaus.org" is followed by a quote, not by the
  // end of a reply, so the later rcpt.example.net is taken. In the quoted sender row both places
  // are followed by a semicolon, and the result is no list rather than a guess.
  for (const auto& c : cases) {
    Event e = ParseMessage(c.service, c.text);
    // Checked apart from the list because the same reply text counts differently by verb: after
    // "reject_warning" it is merely kRecognised, and after "milter-reject" it is a reject that
    // names no list.
    EXPECT_EQ(e.kind, c.kind) << c.text;
    EXPECT_EQ(e.dnsbl, c.list) << c.text;
  }
}

constexpr std::string_view kRejects = "postfix_dnsbl_rejects_total";
constexpr std::string_view kListings = "postfix_postscreen_dnsbl_listings_total";

// Puts the name in as given, unchecked, so tests can pass a forged or differently cased one. The
// rest of the line is fixed, and each such line counts as an smtpd reject with labels RCPT and
// 554.
std::string Reject(std::string_view list) {
  return fmt::format(
      "NOQUEUE: reject: RCPT from unknown[192.0.2.1]: 554 5.7.1 Service unavailable; Client "
      "host [192.0.2.1] blocked using {}; from=<a@b> to=<c@d> proto=ESMTP helo=<x>",
      list);
}

// The lists of main.cf at 0 from the start, and a reply of the right form
// naming a list main.cf does not (an rbl_reply_maps text, a forged line)
// under other.
TEST(DnsblCountersTest, ConfiguredListsAtZeroAndAForgedNameUnderOther) {
  testsupport::TempDir dir;
  // Three lists from two parameters: two from smtpd's restrictions and one from postscreen's
  // sites, with zen.spamhaus.org named by both.
  std::string main_cf =
      dir.Write("main.cf",
                "smtpd_recipient_restrictions = reject_rbl_client zen.spamhaus.org,\n"
                "  reject_rhsbl_sender dbl.spamhaus.org\n"
                "postscreen_dnsbl_sites = zen.spamhaus.org*2 bl.mailspike.net\n");
  // Takes the path and reads the file while being built, so the lists are known before the first
  // log line is counted.
  Counters c{Services(), {}, main_cf};
  Samples start;
  c.Collect(start);
  // A key is the family name with its label values in braces, each followed by a comma. Starting
  // at 0 lets a query see the first reject as an increase rather than as a new series.
  std::map<std::string, double> zero = {{"postfix_dnsbl_rejects_total{bl.mailspike.net,}", 0},
                                        {"postfix_dnsbl_rejects_total{dbl.spamhaus.org,}", 0},
                                        {"postfix_dnsbl_rejects_total{other,}", 0},
                                        {"postfix_dnsbl_rejects_total{zen.spamhaus.org,}", 0}};
  EXPECT_EQ(start.Family(kRejects), zero);
  // Three lists and "other". Both families carry the full set, so dbl.spamhaus.org has a listings
  // series although postscreen_dnsbl_sites does not name it.
  EXPECT_EQ(start.Family(kListings).size(), 4u);

  c.Count("smtpd", ParseMessage("smtpd", Reject("zen.spamhaus.org")));
  c.Count("smtpd", ParseMessage("smtpd", Reject("zen.spamhaus.org")));
  c.Count("smtpd", ParseMessage("smtpd", Reject("evil.example")));
  // Labels are matched with their case: this spelling is not the configured one and goes under
  // "other".
  c.Count("smtpd", ParseMessage("smtpd", Reject("ZEN.spamhaus.org")));
  // Postscreen's rejects go into the same family as smtpd's, told apart by list and not by
  // service.
  c.Count("postscreen",
          ParseMessage("postscreen",
                       "NOQUEUE: reject: RCPT from [192.0.2.9]:4567: 550 5.7.1 Service "
                       "unavailable; client [192.0.2.9] blocked using bl.mailspike.net; "
                       "from=<a@b>, to=<c@d>, proto=ESMTP, helo=<x>"));
  // Dnsblog lines feed the listings family and leave the rejects alone: two configured names and
  // one that is not.
  for (std::string_view list : {"zen.spamhaus.org", "bl.mailspike.net", "forged.example"})
    c.Count("dnsblog", ParseMessage("dnsblog", fmt::format("addr 192.0.2.9 listed by domain {} "
                                                           "as 127.0.0.2",
                                                           list)));
  Samples got;
  c.Collect(got);
  // The 2 under "other" are evil.example and ZEN.spamhaus.org, the 2 under zen.spamhaus.org its
  // two smtpd lines, and the 1 under bl.mailspike.net the postscreen line.
  EXPECT_EQ(got.Family(kRejects),
            (std::map<std::string, double>{{"postfix_dnsbl_rejects_total{bl.mailspike.net,}", 1},
                                           {"postfix_dnsbl_rejects_total{dbl.spamhaus.org,}", 0},
                                           {"postfix_dnsbl_rejects_total{other,}", 2},
                                           {"postfix_dnsbl_rejects_total{zen.spamhaus.org,}", 2}}));
  EXPECT_EQ(got.values["postfix_postscreen_dnsbl_listings_total{zen.spamhaus.org,}"], 1);
  EXPECT_EQ(got.values["postfix_postscreen_dnsbl_listings_total{other,}"], 1);
  // Every reject is still a reject.
  EXPECT_EQ(got.values["postfix_smtpd_rejects_total{RCPT,554,}"], 4);
}

// Without a list in main.cf (or without main.cf) neither family exists
// until a line names a list: the reply of a host without blocklists is as
// before.
TEST(DnsblCountersTest, NoListNoFamily) {
  testsupport::TempDir dir;
  // Three ways to have no lists: no path, a path with no file behind it, and a readable file that
  // names none. All must behave alike.
  for (std::string main_cf :
       {std::string(), dir / "missing.cf", dir.Write("main.cf", "myhostname = mx.example\n")}) {
    Counters c{Services(), {}, main_cf};
    Samples got;
    c.Collect(got);
    EXPECT_TRUE(got.Family(kRejects).empty()) << main_cf;
    EXPECT_TRUE(got.Family(kListings).empty()) << main_cf;
    // With nothing configured even a well-known list has no label of its own, so the line creates
    // the family with "other" alone.
    c.Count("smtpd", ParseMessage("smtpd", Reject("zen.spamhaus.org")));
    c.Collect(got);
    EXPECT_EQ(got.Family(kRejects),
              (std::map<std::string, double>{{"postfix_dnsbl_rejects_total{other,}", 1}}));
  }
}

// The log of a real Postfix whose smtpd and postscreen rejected clients
// that loopback blocklists listed (make_postfix_dnsbl.sh), against the
// fates the script arranged: every blocklist reject under the list that
// made it, but the one whose sender quotes another list's reply, which
// names none.
TEST(DnsblCountersTest, RealPostfixRejectsUnderTheirLists) {
  // Built with the main.cf kept beside the log, so that the configured names are the ones the
  // recorded lines carry.
  auto ingest =
      std::make_shared<Ingest>(std::vector<std::string>{"postfix"}, exporter::MailLogTopConfig{},
                               FIXTURE_DIR "/postfix_dnsbl_main.cf");
  std::ifstream log(FIXTURE_DIR "/postfix_dnsbl.log");
  int lines = 0;
  // Goes through Ingest with raw syslog lines, so splitting a line into service and text is
  // covered too, unlike in the tests that call ParseMessage themselves.
  for (std::string line; std::getline(log, line); ++lines) ingest->Line(line);
  // A stream that fails to open throws nothing and merely yields no lines; stopping here makes a
  // missing or cut fixture plain instead of showing up as wrong counts.
  ASSERT_GT(lines, 20);
  Samples got;
  ingest->counters().Collect(got);
  // Five rejects have a list, against six in all below: five from smtpd and one from postscreen.
  // The sixth is the one with the quoted reply. It adds nothing to "other" either, since that
  // label is for a name main.cf lacks, not for a line that names none.
  EXPECT_EQ(got.Family(kRejects), (std::map<std::string, double>{
                                      {"postfix_dnsbl_rejects_total{dbl.dnsbl.invalid,}", 2},
                                      {"postfix_dnsbl_rejects_total{other,}", 0},
                                      {"postfix_dnsbl_rejects_total{zen.dnsbl.invalid,}", 3}}));
  EXPECT_EQ(got.Family(kListings),
            (std::map<std::string, double>{
                {"postfix_postscreen_dnsbl_listings_total{dbl.dnsbl.invalid,}", 0},
                {"postfix_postscreen_dnsbl_listings_total{other,}", 0},
                {"postfix_postscreen_dnsbl_listings_total{zen.dnsbl.invalid,}", 1}}));
  EXPECT_EQ(got.values["postfix_smtpd_rejects_total{RCPT,554,}"], 5);
  EXPECT_EQ(got.values["postfix_postscreen_actions_total{reject,}"], 1);
  // No key of this family may exist at all, not even at 0: each line of the recorded log has to be
  // one the parser knows.
  for (const auto& [key, value] : got.values)
    EXPECT_FALSE(key.starts_with("postfix_log_unrecognised_lines_total")) << key;
}

// main.cf read again when it changes, looked at no more than every few
// seconds; one that cannot be read leaves the lists in force, said once.
TEST(DnsblConfigTest, ReadsMainCfAgainWhenItChanges) {
  testsupport::TempDir dir;
  std::string path =
      dir.Write("main.cf", "smtpd_client_restrictions = reject_rbl_client a.example\n");
  // In place before the config is built, so that lines logged during the first read would be
  // caught as well.
  platform::log::LineCapture capture;
  DnsblConfig config(path);
  EXPECT_EQ(config.lists().Names(), Names{"a.example"});
  // Look takes the time in seconds from its caller, so the test needs no sleeping. This call also
  // sets the moment the next interval is measured from.
  EXPECT_FALSE(config.Look(1000)) << "unchanged";
  // The new name is one letter longer, so the file differs in size as well as in content.
  dir.Write("main.cf", "smtpd_client_restrictions = reject_rbl_client bb.example\n");
  // One second short of the interval, so the file is not examined even though it has changed.
  EXPECT_FALSE(config.Look(1000 + DnsblConfig::kLookSeconds - 1)) << "too soon";
  EXPECT_EQ(config.lists().Names(), Names{"a.example"});
  // Exactly one interval after the look at 1000 is enough. It also shows that the refused call did
  // not restart the interval, or one second later would still be too soon.
  EXPECT_TRUE(config.Look(1000 + DnsblConfig::kLookSeconds));
  EXPECT_EQ(config.lists().Names(), Names{"bb.example"});

  // Replaced by a FIFO: never waited on; the lists stay.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // The path has to be unlinked first, since mkfifo fails on an existing one. A plain blocking
  // open for reading would wait here until some writer came, and the test would hang.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(config.Look(2000));
  // A second failed look, so that the single captured line below proves the complaint is not
  // repeated at each one.
  EXPECT_FALSE(config.Look(3000));
  EXPECT_EQ(config.lists().Names(), Names{"bb.example"});
  EXPECT_EQ(capture.Take(), Names{"maillog: open " + path +
                                  ": not a regular file; the DNS blocklists stay as they were"});
  // Gone: the lists stay, silently; back: read.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_FALSE(config.Look(4000));
  dir.Write("main.cf", "postscreen_dnsbl_sites = c.example*2\n");
  // The return of the file counts as a change, and its lists replace the old ones whole:
  // bb.example is gone, not merged with c.example.
  EXPECT_TRUE(config.Look(5000));
  EXPECT_EQ(config.lists().Names(), Names{"c.example"});
  // The earlier Take emptied the capture, so this covers the steps since then: neither the missing
  // file nor its return is logged.
  EXPECT_EQ(capture.Take(), Names{});
}

// A list main.cf gains while the daemon runs is published at 0 from the
// next look on (the first line looks).
TEST(DnsblCountersTest, AListAddedToMainCfIsPublished) {
  testsupport::TempDir dir;
  std::string path =
      dir.Write("main.cf", "smtpd_client_restrictions = reject_rbl_client a.example\n");
  // Has read a.example by the time the file is rewritten below, so b.example can come in only by a
  // later look.
  Counters c{Services(), {}, path};
  dir.Write("main.cf",
            "smtpd_client_restrictions = reject_rbl_client a.example, "
            "reject_rbl_client b.example\n");
  Samples got;
  c.Collect(got);
  // Collecting does not look at main.cf; the new list stays unpublished until a log line is
  // counted.
  EXPECT_FALSE(got.values.contains("postfix_dnsbl_rejects_total{b.example,}"));
  // An ordinary line that names no list: the look belongs to counting as such, not to blocklist
  // lines. Being the first, it has no earlier look to wait an interval after.
  c.Count("smtpd", ParseMessage("smtpd", "connect from x[192.0.2.1]"));
  c.Collect(got);
  // Both lists stand at 0, as the connect line counts towards neither; b.example is published by
  // the look alone, before any reject names it.
  EXPECT_EQ(got.Family(kRejects),
            (std::map<std::string, double>{{"postfix_dnsbl_rejects_total{a.example,}", 0},
                                           {"postfix_dnsbl_rejects_total{b.example,}", 0},
                                           {"postfix_dnsbl_rejects_total{other,}", 0}}));
}

}  // namespace
}  // namespace mailgauge::maillog
