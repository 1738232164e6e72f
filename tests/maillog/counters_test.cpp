// The closed vocabularies at work: master.cf's names, and families that
// forged program names and made-up DSNs cannot fill.
#include "maillog/counters.h"

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../support/temp_dir.h"
#include "maillog/ingest.h"
#include "maillog/parser.h"
#include "maillog/services.h"
#include "maillog/vocabulary.h"
#include "platform/log/line_logger.h"
#include "samples.h"

namespace mailgauge::maillog {
namespace {

namespace prom = platform::prom;

TEST(ServicesTest, MasterCfNamesAndLabels) {
  std::string warning;
  // The indented -o row continues the amavis entry. It is not a service of its own, which is why
  // the label for "-o" below is other.
  Services s = Services::Read(
      "# comment\n"
      "smtp      inet  n       -       y       -       -       smtpd\n"
      "amavis    unix  -       -       n       -       2       smtp\n"
      "  -o syslog_name=postfix/amavis\n"
      "127.0.0.1:10025 inet n  -       n       -       -       smtpd\n"
      "other     unix  -       -       n       -       -       pipe\n"
      "unknown   unix  -       -       n       -       -       pipe\n"
      "dovecot   unix  -       n       n       -       -       pipe\n",
      &warning);
  // A service really called other would be mixed up with the label for unknown names, so reading
  // the file has to mention it.
  EXPECT_NE(warning.find("\"other\""), std::string::npos) << warning;
  // A name passes whole or becomes other. Submission/smtpd is known without an entry in this text,
  // amavis/smtp because of its entry, but a known first part does not carry an unknown second one,
  // and a third part is refused. The address-style service exists in the text and still reads
  // other.
  struct {
    std::string_view service, label;
  } cases[] = {{"smtpd", "smtpd"},
               {"submission/smtpd", "submission/smtpd"},
               {"amavis/smtp", "amavis/smtp"},
               {"dovecot", "dovecot"},
               {"unknown", "unknown"},
               {"svc1", "other"},
               {"svc1/smtpd", "other"},
               {"amavis/svc1", "other"},
               {"amavis/smtp/smtp", "other"},
               {"127.0.0.1:10025/smtpd", "other"},
               {"-o", "other"},
               {"", "other"}};
  for (const auto& c : cases) EXPECT_EQ(s.Label(c.service), c.label) << c.service;
  // The smtpd entries receive mail and give no delivery label. The three pipe entries set no
  // syslog_name and share one label, so two labels remain.
  EXPECT_EQ(s.DeliveryLabels(), (std::vector<std::string>{"amavis/smtp", "pipe"}));
  // Without a master.cf the amavis name is unknown, which shows that the label above came from the
  // text and not from a built-in list.
  EXPECT_EQ(Services().Label("amavis/smtp"), "other");
  // A file that cannot be opened leaves the built-in names usable.
  EXPECT_EQ(Services::Load("/nonexistent/master.cf").Label("smtpd"), "smtpd");
}

// The labels a delivery agent's status records really carry: from the
// entries that run one, with the name their syslog_name gives.
TEST(ServicesTest, DeliveryLabelsFromMasterCf) {
  // With no entries to go by, every built-in delivery agent is assumed, each under its plain name.
  EXPECT_EQ(
      Services().DeliveryLabels(),
      (std::vector<std::string>{"discard", "error", "lmtp", "local", "pipe", "smtp", "virtual"}));
  Services s = Services::Read(
      "smtp      inet  n       -       y       -       -       smtpd\n"
      "smtp      unix  -       -       y       -       -       smtp\n"
      "relay     unix  -       -       y       -       -       smtp\n"
      "# a comment inside the entry\n"
      "        -o syslog_name=postfix/$service_name\n"
      "retry     unix  -       -       y       -       -       error\n"
      "out       unix  -       -       y       -       -       lmtp -o "
      "syslog_name=postfix/${service_name}\n"
      "relay2    unix  -       -       y       -       -       smtp -o syslog_name=postfix/relay\n"
      "stray     unix  -       -       y       -       -       smtp -o "
      "syslog_name=postfix/nowhere\n"
      "plain     unix  -       -       y       -       -       smtp -o syslog_name=plain\n"
      "last      unix  -       -       y       -       -       smtp -o syslog_name=x/a -o "
      "syslog_name=x/last\n"
      "bounce    unix  -       -       y       -       0       bounce\n"
      "dovecot   unix  -       n       n       -       -       pipe\n"
      "  flags=DRXhu user=vmail argv=/usr/lib/dovecot/deliver -d ${recipient}\n"
      "short     unix  -       n\n",
      nullptr);
  // Relay and relay2 both come out as relay/smtp and are listed once. The comment row does not end
  // relay's entry, and both spellings of the service_name variable are expanded. For last, the
  // second -o wins and the part before the slash is dropped, giving last/smtp. The name nowhere
  // matches no service and is left out, bounce is no delivery agent, and the row with too few
  // columns adds nothing. The result is sorted.
  EXPECT_EQ(s.DeliveryLabels(), (std::vector<std::string>{"error", "last/smtp", "out/lmtp", "pipe",
                                                          "relay/smtp", "smtp"}));
}

// A master.cf that would block the start or fill memory: Postfix's own names
// at once, and a line that says why.
TEST(ServicesTest, MasterCfIsReadBoundedAndNeverWaitedOn) {
  testsupport::TempDir dir;
  std::string fifo = (dir.path() / "master.cf").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string big = (dir.path() / "big.cf").string();
  // The first row is a valid entry, followed by 2097152 filler bytes, twice the limit. Dovecot
  // must still read other below, which shows that an oversized file is dropped whole and not used
  // up to the limit.
  std::ofstream(big) << "dovecot unix - n n - - pipe\n" << std::string(2 << 20, '#') << "\n";
  platform::log::LineCapture capture;
  // Three ways to get stuck: a pipe with no writer would block an ordinary open, /dev/zero never
  // reaches its end, and the last file is simply too large.
  for (const std::string& path : {fifo, std::string("/dev/zero"), big}) {
    Services s = Services::Load(path);
    EXPECT_EQ(s.Label("smtpd"), "smtpd") << path;
    EXPECT_EQ(s.Label("dovecot"), "other") << path;
  }
  // One line per path, in loop order; the pipe is refused at open and the other two while reading.
  EXPECT_EQ(capture.Take(),
            (std::vector<std::string>{
                "maillog: open " + fifo +
                    ": not a regular file; only Postfix's own service "
                    "names are known",
                "maillog: read /dev/zero: file larger than 1048576 bytes; only Postfix's own "
                "service names are known",
                "maillog: read " + big +
                    ": file larger than 1048576 bytes; only Postfix's own "
                    "service names are known"}));
}

TEST(CountersTest, ForgedNamesAndCodesLeaveRealOutcomesTheirLabels) {
  Counters c{Services()};
  for (int i = 1; i <= 300; ++i) {
    // None of these 300 names is in the built-in list, so they must all fold into one label
    // instead of making 300 series.
    std::string service = fmt::format("svc{}", i);
    c.Count(service, ParseMessage(service,
                                  "A1B2C3: to=<a@b>, relay=x, delay=1, dsn=2.0.0, "
                                  "status=sent (ok)"));
  }
  // A remote MX answers with every code there is, registered or not.
  for (int cls : {2, 4, 5})
    for (int subject = 0; subject <= 9; ++subject)
      for (int detail = 0; detail <= 31; ++detail)
        c.Count("smtp", ParseMessage("smtp", fmt::format("A1B2C3: to=<a@b>, relay=x, delay=1, "
                                                         "dsn={}.{}.{}, status={} (x)",
                                                         cls, subject, detail,
                                                         cls == 4 ? "deferred" : "bounced")));
  // And to address verification, whose DSN smtpd's rejects pass on.
  for (int cls : {4, 5})
    for (int subject = 0; subject <= 9; ++subject)
      for (int detail = 0; detail <= 31; ++detail)
        c.Count("smtpd",
                ParseMessage("smtpd", fmt::format("NOQUEUE: reject: RCPT from x[192.0.2.1]: {}50 "
                                                  "{}.{}.{} <a@b>: Recipient address rejected: "
                                                  "unverified address",
                                                  cls, cls, subject, detail)));
  c.Count("smtpd", ParseMessage("smtpd", "NOQUEUE: reject: DATA from x[192.0.2.1]: 554 5.6.7 no"));
  c.Count("lmtp", ParseMessage("lmtp",
                               "D4EF9A721C2: to=<a@b.invalid>, relay=private/dovecot-lmtp, "
                               "delay=0.37, delays=0.03/0.17/0/0.16, dsn=5.6.7, status=bounced "
                               "(host said: 550 5.6.7 no)"));
  Samples got;
  c.Collect(got);
  EXPECT_EQ(got.values["postfix_delivery_attempts_total{lmtp,bounced,}"], 1);
  // Once from the smtp loop and once from the lmtp line, which shows that the code is counted
  // across services.
  EXPECT_EQ(got.values["postfix_delivery_dsn_total{5.6.7,}"], 2);
  EXPECT_EQ(got.values["postfix_delivery_dsn_total{4.7.30,}"], 1);
  // Each class gets 10 * 32 = 320 codes, of which 81 have a series of their own; the remaining 239
  // share the class's x.x series.
  EXPECT_EQ(got.values["postfix_delivery_dsn_total{4.x.x,}"], 10 * 32 - 81);
  // Classes 2 and 5 are both sent with status bounced, hence twice 320.
  EXPECT_EQ(got.values["postfix_delivery_attempts_total{smtp,bounced,}"], 2 * 10 * 32);
  EXPECT_EQ(got.values["postfix_smtpd_rejects_total{DATA,554,}"], 1);
  // The reply code is the class followed by 50, so the class 4 lines all count under 450 and the
  // class 5 ones under 550.
  EXPECT_EQ(got.values["postfix_smtpd_rejects_total{RCPT,450,}"], 10 * 32);
  // Once from the RCPT loop and once from the DATA line: the stage separates the reject totals but
  // not the DSN family.
  EXPECT_EQ(got.values["postfix_smtpd_reject_dsn_total{5.6.7,}"], 2);
  int dsns = 0, reject_dsns = 0;
  for (const auto& [key, value] : got.values) {
    // The bool adds 0 or 1, so this counts series, not events.
    dsns += key.starts_with("postfix_delivery_dsn_total{");
    reject_dsns += key.starts_with("postfix_smtpd_reject_dsn_total{");
    if (key.starts_with("postfix_delivery_dsn_total{") ||
        key.starts_with("postfix_smtpd_reject_dsn_total{")) {
      EXPECT_EQ(key.find("other"), key.npos) << key << " " << value;
    }
  }
  // 81 codes plus one x.x series make 82 for each class: 246 series over three classes here, and
  // 164 over two for the rejects.
  EXPECT_EQ(dsns, 3 * 82);
  EXPECT_EQ(reject_dsns, 2 * 82);
  // Program names are the operator's: forged ones read other.
  EXPECT_EQ(got.values["postfix_log_lines_total{other,}"], 300);
  EXPECT_EQ(got.values["postfix_delivery_attempts_total{other,sent,}"], 300);
}

// Before any line: every value of a closed vocabulary is a series at 0, and
// the delivery series of the agents master.cf runs under their own names.
TEST(CountersTest, ClosedVocabulariesArePublishedAtZero) {
  exporter::MailLogTopConfig top;
  // Turned on so that the families of the top lists are covered by the check for zero as well.
  top.Enabled = true;
  Counters c{Services::Read("smtp unix - - y - - smtp\n"
                            "relay unix - - y - - smtp -o syslog_name=postfix/relay\n"
                            "retry unix - - y - - error\n",
                            nullptr),
             top};
  Samples got;
  c.Collect(got);
  std::map<std::string, int> series;
  for (const auto& [key, value] : got.values) {
    EXPECT_EQ(value, 0) << key;
    // Keys read family{label,...}, so cutting at the brace groups the series by family.
    ++series[key.substr(0, key.find('{'))];
  }
  // Fits families with a single label, whose keys end in the label, a comma and the closing brace.
  auto has = [&](const std::string& family, std::span<const std::string_view> values) {
    for (std::string_view v : values)
      EXPECT_TRUE(got.values.contains(family + "{" + std::string(v) + ",}")) << family << " " << v;
  };
  has("postfix_smtpd_tls_connections_total", TlsProtocols());
  has("postfix_cleanup_actions_total", CleanupActions());
  has("postfix_postscreen_actions_total", PostscreenVerdicts());
  has("postfix_smtp_tls_connections_total", TlsLevels());
  // One series more than there are listed verdicts.
  EXPECT_EQ(series["postfix_postscreen_actions_total"], PostscreenVerdicts().size() + 1);
  EXPECT_EQ(series["postfix_cleanup_rejects_total"], 2);
  EXPECT_EQ(series["postfix_smtp_connect_failures_total"], 6);
  EXPECT_EQ(series["postfix_delivery_stage_delay_seconds"], 4);
  // smtp and error (retry's agent) under their own names; relay/smtp is born
  // at its first delivery.
  EXPECT_EQ(series["postfix_delivery_attempts_total"], 2 * 3);
  EXPECT_TRUE(got.values.contains("postfix_delivery_attempts_total{error,bounced,}"));
  // A family with no series is absent from the map, and the lookup then yields 0. DSN codes thus
  // appear at their first event and not in advance.
  EXPECT_EQ(series["postfix_delivery_dsn_total"], 0);
  EXPECT_EQ(series["postfix_log_messages_total"], 0);
}

// A master.cf of many delivery services: forged service names that fill the
// cap first never push a real outcome into other, and reaching the cap is
// said once.
TEST(CountersTest, RealDeliveryOutcomesKeepTheirPlacesUnderTheCap) {
  std::string master_cf = "smtp unix - - y - - smtp\n";
  // With the plain smtp entry this makes 31 delivery services, each with a label of its own such
  // as r0/smtp.
  for (int i = 0; i < 30; ++i)
    master_cf += fmt::format("r{} unix - - y - - smtp -o syslog_name=postfix/$service_name\n", i);
  Counters c{Services::Read(master_cf, nullptr)};
  auto deliver = [&](const std::string& service, std::string_view status) {
    c.Count(service, ParseMessage(service, fmt::format("A1B2C3: to=<a@b>, relay=x, delay=1, "
                                                       "dsn=4.0.0, status={} (x)",
                                                       status)));
  };
  // Installed before the first delivery, so that a message about the cap is caught whenever it
  // comes.
  platform::log::LineCapture capture;
  // Names master.cf knows, under agents those entries never run.
  int forged = 0;
  // 30 services, two agents and five statuses give 300 combinations, more than the 256 places, and
  // they all arrive before any real one. If places went to the first comer, nothing would be left
  // for the real outcomes.
  for (int i = 0; i < 30; ++i)
    for (std::string agent : {"local", "pipe"})
      for (std::string_view status : {"sent", "deferred", "bounced", "expired", "SOFTBOUNCE"}) {
        deliver(fmt::format("r{}/{}", i, agent), status);
        ++forged;
      }
  int real = 0;
  // Index -1 stands for the plain smtp service. The 31 services with seven statuses give 217 real
  // combinations, few enough to fit under the cap.
  for (int i = -1; i < 30; ++i)
    for (std::string_view status :
         {"sent", "deferred", "bounced", "expired", "deliverable", "undeliverable", "SOFTBOUNCE"}) {
      deliver(i < 0 ? "smtp" : fmt::format("r{}/smtp", i), status);
      ++real;
    }
  Samples got;
  c.Collect(got);
  for (int i = -1; i < 30; ++i) {
    std::string service = i < 0 ? "smtp" : fmt::format("r{}", i) + "/smtp";
    EXPECT_EQ(got.values["postfix_delivery_attempts_total{" + service + ",bounced,}"], 1)
        << service;
    EXPECT_EQ(got.values["postfix_delivery_delay_seconds{" + service + ",SOFTBOUNCE,}"], 1)
        << service;
  }
  double other = 0, total = 0;
  for (const auto& [key, value] : got.values) {
    if (!key.starts_with("postfix_delivery_attempts_total{")) continue;
    total += value;
    if (key.starts_with("postfix_delivery_attempts_total{other,")) other += value;
  }
  // Folding into other must not lose events: 300 + 217 = 517 deliveries went in and the same
  // number comes out.
  EXPECT_EQ(total, forged + real);
  // The real combinations take 217 of the 256 places, which leaves 39 for forged ones; the other
  // 261 forged deliveries land in other.
  EXPECT_EQ(other, forged - (256 - real));
  EXPECT_EQ(capture.Take(), (std::vector<std::string>{
                                "maillog: postfix_delivery_attempts_total holds its 256 "
                                "combinations of service and status; new ones count as other"}));
  // A combination not used so far, since the forged loop never sends deliverable. It meets a full
  // table again, and this time nothing may be logged.
  deliver("r0/local", "deliverable");
  EXPECT_EQ(capture.Take(), std::vector<std::string>{}) << "said once";
}

// Every authenticated submission counts for its account or in other, as
// Postfix writes its name: with the client's AUTH= after it, with blanks,
// commas and quotes, or unfit for a label.
TEST(CountersTest, TopSaslUsersAddUpToTheSubmissions) {
  exporter::MailLogTopConfig top;
  top.Enabled = true;
  Counters c{Services(), top};
  auto submit = [&](std::string_view tail, int times) {
    for (int i = 0; i < times; ++i) {
      // The tail stands last in the line, as the user name and what follows it run to the end.
      // Queue ids start again at 4F1A0 with each call, and the counts must still add up.
      std::string text = fmt::format("4F1A{}: client=x[192.0.2.1], sasl_method=PLAIN, {}", i, tail);
      c.Count("submission/smtpd", ParseMessage("submission/smtpd", text));
    }
  };
  submit("sasl_username=alice", 5);
  submit("sasl_username=alice, sasl_sender=a,b", 10);
  // The second sasl_username is part of the sender text, which the client supplies. The first one
  // names the account, so mallory must get nothing.
  submit("sasl_username=alice, sasl_sender=x, sasl_username=mallory", 10);
  submit("sasl_username=bob smith, \"b\"", 3);
  // The three escaped bytes are a zero-width space in UTF-8. Such a name would look like admin on
  // a page, so it is counted under other.
  submit("sasl_username=ad\xe2\x80\x8bmin", 2);
  // A connection without authentication, which must not add to any user or to other.
  c.Count("smtpd", ParseMessage("smtpd", "4F1A9: client=x[192.0.2.1]"));
  Samples got;
  c.Collect(got);
  // 5 + 10 + 10: the same account with and without a sender after it.
  EXPECT_EQ(got.values["postfix_top_sasl_user_messages{alice,}"], 25);
  EXPECT_EQ(got.values["postfix_top_sasl_user_messages{bob smith, \"b\",}"], 3);
  EXPECT_EQ(got.values["postfix_top_sasl_user_messages{other,}"], 2);
  double sum = 0;
  for (const auto& [key, value] : got.values)
    if (key.starts_with("postfix_top_sasl_user_messages{")) sum += value;
  // 25 + 3 + 2, so every authenticated submission is in exactly one series.
  EXPECT_EQ(sum, 30);
}

TEST(CountersTest, CleanupRejectsCountOnlyRejects) {
  Counters c{Services()};
  // All five use the same message form and differ in the action word alone, so that word decides
  // which family counts them.
  for (std::string_view action : {"reject", "milter-reject", "warning", "hold", "discard"})
    c.Count("cleanup",
            ParseMessage("cleanup", fmt::format("4F1A2B: {}: header Subject: x from y[1.2.3.4]; "
                                                "from=<a@b> to=<c@d> proto=ESMTP helo=<x>: t",
                                                action)));
  Samples got;
  c.Collect(got);
  EXPECT_EQ(got.values["postfix_cleanup_rejects_total{reject,}"], 1);
  EXPECT_EQ(got.values["postfix_cleanup_rejects_total{milter-reject,}"], 1);
  // Asked with contains, because the index operator would itself create the missing key and hide
  // the difference between absent and 0.
  EXPECT_FALSE(got.values.contains("postfix_cleanup_rejects_total{warning,}"));
  EXPECT_FALSE(got.values.contains("postfix_cleanup_rejects_total{discard,}"));
  // Actions that are not rejects are not lost; they are counted in this wider family.
  EXPECT_EQ(got.values["postfix_cleanup_actions_total{hold,}"], 1);
  EXPECT_EQ(got.values["postfix_cleanup_actions_total{discard,}"], 1);
}

// A failed connection counts once per attempt: from its own line when it has
// one, else from the first of its recipients' deferrals.
TEST(CountersTest, ConnectFailuresCountOncePerAttempt) {
  Counters c{Services()};
  // The process id is what ties lines together here: lines of one attempt share it, and lines of
  // other processes may come in between.
  auto line = [&](std::string_view pid, std::string_view text) {
    c.Count("smtp", ParseMessage("smtp", text), pid);
  };
  // Builds the line logged for each recipient. The reason in brackets is the part that tells a
  // failed connection from a remote reply.
  auto deferral = [](std::string_view qid, std::string_view rcpt, std::string_view why) {
    return fmt::format("{}: to=<{}>, relay=none, delay=1, dsn=4.4.1, status=deferred ({})", qid,
                       rcpt, why);
  };
  constexpr std::string_view kLost = "lost connection with mx[192.0.2.1] while sending RCPT TO";
  constexpr std::string_view kRefused = "connect to mx[192.0.2.2]:25: Connection refused";
  // One lost connection, three recipients, and another process's line between.
  line("10", deferral("A1B2C3", "a@x", kLost));
  line("11", deferral("D4E5F6", "a@y", "host mx[192.0.2.9] said: 450 busy"));
  line("10", deferral("A1B2C3", "b@x", kLost));
  line("10", deferral("A1B2C3", "c@x", kLost));
  // A refusal logged on its own line, then repeated by each deferral.
  line("12", kRefused);
  // The same reason text as the line before it, from the same process, so neither of these two
  // deferrals may count again.
  line("12", deferral("A7B8C9", "a@z", kRefused));
  line("12", deferral("A7B8C9", "b@z", kRefused));
  // The same message's next attempt by the same process fails again.
  line("10", "A1B2C3: to=<d@x>, relay=mx[192.0.2.1]:25, delay=1, dsn=2.0.0, status=sent (ok)");
  // Same process, queue id, recipient and reason as the very first deferral. The sent line in
  // between ended that attempt, so this is a new failure and must not be taken for a repeat.
  line("10", deferral("A1B2C3", "a@x", kLost));
  // A remote reply that reads like a failure is not one.
  line("13", deferral("B1B2B3", "a@w", "host mx[192.0.2.3] said: lost connection with you"));
  Samples got;
  c.Collect(got);
  // One for the three recipients of the first attempt and one for the later attempt; process 13
  // adds nothing, since its text is what the remote host said.
  EXPECT_EQ(got.values["postfix_smtp_connect_failures_total{lost,}"], 2);
  EXPECT_EQ(got.values["postfix_smtp_connect_failures_total{refused,}"], 1);
  // Read with at, which throws if the series is missing: it has to be published, and at 0.
  EXPECT_EQ(got.values.at("postfix_smtp_connect_failures_total{other,}"), 0);
}

// The real log written in each syslog form gives the same figures.
TEST(CountersTest, EverySyslogFormGivesTheSameFigures) {
  // Runs in step with the vector below: entry i here is the split form of raw line i there.
  std::vector<SyslogLine> lines;
  std::vector<std::string> traditional;
  std::ifstream in(FIXTURE_DIR "/postfix_mail.log");
  for (std::string line; std::getline(in, line);) traditional.push_back(line);
  for (const std::string& line : traditional) {
    SyslogLine s;
    ASSERT_TRUE(SplitSyslogLine(line, s)) << line;
    lines.push_back(s);
  }
  // Guards against an empty or missing fixture, with which all the comparisons below would hold
  // without testing anything.
  ASSERT_GT(lines.size(), 100u);
  // Feeds the whole log through a fresh Ingest, so counts start at zero for each form and the maps
  // can be compared directly. The form gets both the split parts and the raw line and uses
  // whichever it needs.
  auto figures = [&](auto form) {
    auto ingest = std::make_shared<Ingest>(std::vector<std::string>{"postfix"});
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::string line = form(lines[i], traditional[i]);
      ingest->Line(line);
    }
    Samples got;
    ingest->counters().Collect(got);
    // The rewritten lines carry a fixed time instead of the log's own, so this one figure differs
    // by design and would break the comparison.
    got.values.erase("postfix_maillog_last_recognised_timestamp_seconds{}");
    return got.values;
  };
  auto want = figures([](const SyslogLine&, const std::string& line) { return line; });
  // Pins one known count, so that the forms cannot agree merely because nothing was recognised.
  EXPECT_EQ(want["postfix_delivery_attempts_total{local,sent,}"], 15);
  for (const auto& [key, value] : want)
    EXPECT_FALSE(key.starts_with("postfix_log_unrecognised_lines_total")) << key;
  struct {
    const char* what;
    // The lambdas below capture nothing, which lets them convert to this plain function pointer.
    std::string (*form)(const SyslogLine&, const std::string&);
  } forms[] = {
      {"<pri> and RFC 3164", [](const SyslogLine&, const std::string& l) { return "<22>" + l; }},
      {"RFC 3339",
       [](const SyslogLine& s, const std::string&) {
         return fmt::format("2026-12-15T13:57:55.123456+01:00 mx {}[{}]: {}", s.program, s.pid,
                            s.text);
       }},
      {"maillog_file",
       [](const SyslogLine& s, const std::string&) {
         return fmt::format("Dec 15 13:57:55.123456 mx {}[{}]: {}", s.program, s.pid, s.text);
       }},
      {"RFC 5424",
       [](const SyslogLine& s, const std::string&) {
         return fmt::format("<22>1 2026-12-15T13:57:55.123456+00:00 mx {} {} - - {}", s.program,
                            s.pid, s.text);
       }},
      {"RFC 5424, structured data and BOM",
       [](const SyslogLine& s, const std::string&) {
         // The structured data and the byte order mark stand before the text; were either left
         // attached to it, the message would no longer parse the same.
         return fmt::format(
             "<22>1 2026-12-15T13:57:55Z mx {} {} - [origin ip=\"192.0.2.1\"] \xEF\xBB\xBF{}",
             s.program, s.pid, s.text);
       }},
  };
  // Whole maps are compared, so a series that is missing, extra or different in any form fails.
  for (const auto& f : forms) EXPECT_EQ(figures(f.form), want) << f.what;
}

}  // namespace
}  // namespace mailgauge::maillog
