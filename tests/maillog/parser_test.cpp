// The parser on real Postfix lines: the syslog forms, the program names, and
// one table of message texts per daemon.
#include "maillog/parser.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mailgauge::maillog {
namespace {

// Rows are filled by position, so a new field belongs at the end with a default; put anywhere
// else, it shifts the meaning of the rows already written. The views point at string literals,
// which last as long as the program, so gtest can copy a row without leaving a view to dead text.
struct SplitCase {
  const char* what;
  std::string_view line;
  // A row that expects a refusal stops after false. Its program and text then stay empty and are
  // not compared, because the test returns before it reaches them.
  bool ok;
  std::string_view program = {};
  std::string_view text = {};
};

// gtest finds this function by argument-dependent lookup, so it has to stay in the namespace of
// SplitCase. Without it a failing row would be shown as a dump of the struct's bytes instead of
// the name of the form.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.what; }

class SplitSyslogTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitSyslogTest, ReadsProgramAndText) {
  const SplitCase& c = GetParam();
  SyslogLine s;
  // ASSERT leaves the test body on a mismatch, where EXPECT would carry on. A good line that is
  // wrongly refused thus gives one clear failure, not two more about fields that were not filled
  // in.
  ASSERT_EQ(SplitSyslogLine(c.line, s), c.ok);
  // What the splitter leaves in s after a refusal is not part of the contract tested here, so
  // nothing may be read from it.
  if (!c.ok) return;
  EXPECT_EQ(s.program, c.program);
  EXPECT_EQ(s.text, c.text);
}

// In the structured data row, a bracket inside a quoted value does not close its element, and a
// backslash keeps a quote from ending the value. The unclosed row fails for the same reason: its
// one closing bracket lies between quotes. The byte order mark is dropped from the text; its last
// hex escape ends there because the next letter, t, is no hex digit, while a text starting with a
// to f would be swallowed into it. The binary row passes its length, 3, since a view built from
// the bare literal would stop at the leading NUL and be empty.
INSTANTIATE_TEST_SUITE_P(
    Forms, SplitSyslogTest,
    ::testing::Values(
        SplitCase{"traditional",
                  "Dec 15 13:57:55 fixture postfix/qmgr[17352]: EEC10A7223D: removed", true,
                  "postfix/qmgr", "EEC10A7223D: removed"},
        SplitCase{"day padded, no pid", "Dec  5 01:02:03 mx postfix/qmgr: A1B2C3: removed", true,
                  "postfix/qmgr", "A1B2C3: removed"},
        SplitCase{"fraction of a second",
                  "Dec 15 13:57:55.123456 mx postfix/smtpd[9]: connect from x", true,
                  "postfix/smtpd", "connect from x"},
        SplitCase{"RFC 3339 with offset",
                  "2026-12-15T13:57:55.123456+01:00 mx postfix-out/smtp[9]: connect to a[b]:25: x",
                  true, "postfix-out/smtp", "connect to a[b]:25: x"},
        SplitCase{"RFC 3339 in UTC", "2026-12-15T13:57:55Z mx postfix/bounce[1]: text", true,
                  "postfix/bounce", "text"},
        SplitCase{"priority first", "<22>Dec 15 13:57:55 mx postfix/pickup[1]: A: uid=0 from=<r>",
                  true, "postfix/pickup", "A: uid=0 from=<r>"},
        SplitCase{"empty text", "Dec 15 13:57:55 mx postfix/master[1]:", true, "postfix/master",
                  ""},
        SplitCase{"RFC 5424", "<22>1 2026-12-16T01:00:00.123456+00:00 mx postfix/smtp 123 - - text",
                  true, "postfix/smtp", "text"},
        SplitCase{"RFC 5424, structured data and BOM",
                  "<22>1 2026-12-16T01:00:00Z mx postfix/smtp 123 ID7 [a@1 x=\"] \\\"\\]\"]"
                  "[b y=\"1\"] \xEF\xBB\xBFtext: x",
                  true, "postfix/smtp", "text: x"},
        SplitCase{"RFC 5424, nil time, empty message", "<22>1 - mx postfix/qmgr - - -", true,
                  "postfix/qmgr", ""},
        SplitCase{"RFC 5424 without program", "<22>1 - mx - 1 - - text", false},
        SplitCase{"RFC 5424, unclosed structured data", "<22>1 - mx p 1 - [a x=\"]\"", false},
        SplitCase{"RFC 5424, no space before the message", "<22>1 - mx p 1 - -text", false},
        SplitCase{"empty", "", false}, SplitCase{"timestamp only", "Dec 15 13:57:55", false},
        SplitCase{"no program", "Dec 15 13:57:55 mx", false},
        SplitCase{"no colon", "Dec 15 13:57:55 mx postfix/smtpd[1] connect", false},
        SplitCase{"unclosed pid", "Dec 15 13:57:55 mx postfix/smtpd[1: connect", false},
        SplitCase{"lower-case month", "dec 15 13:57:55 mx postfix/smtpd[1]: x", false},
        SplitCase{"offset without colon", "2026-12-15T13:57:55+0100 mx postfix/smtpd[1]: x", false},
        SplitCase{"bad priority", "<2x>Dec 15 13:57:55 mx postfix/smtpd[1]: x", false},
        SplitCase{"binary", std::string_view("\x00\xff\x01", 3), false}));

// A program matches when it is a configured name, with or without a dash and an instance, and the
// service is what follows the first slash. So "postfix/submission/smtpd" gives "submission/smtpd",
// and "postfix-out/smtp" gives "smtp". With no service to cut out, as in "postfix" and "postfix/",
// the whole program comes back. An empty result means no match: "postfixadmin" merely begins with
// a name, and "postfix-" has a dash but no instance after it.
TEST(MatchProgramTest, NamesAndInstances) {
  // Two names are needed to show that the search goes past the first: "mta/qmgr" matches by the
  // second entry alone. "mt/smtp" is the reverse check, a program that is just the beginning of a
  // configured name.
  std::vector<std::string> names{"postfix", "mta"};
  struct {
    std::string_view program, service;
  } cases[] = {{"postfix/smtpd", "smtpd"},
               {"postfix-out/smtp", "smtp"},
               {"postfix/submission/smtpd", "submission/smtpd"},
               {"mta/qmgr", "qmgr"},
               {"postfix", "postfix"},
               {"postfix/", "postfix/"},
               {"postfixadmin/smtp", ""},
               {"postfix-/smtp", ""},
               {"dovecot", ""},
               {"mt/smtp", ""}};
  // The program is printed on failure because the rows have no name of their own, and EXPECT lets
  // the rows after a bad one still run.
  for (const auto& c : cases) EXPECT_EQ(MatchProgram(c.program, names), c.service) << c.program;
}

// A field left out of a row is still checked, against its default. A row that gives just a kind
// therefore also demands an empty label, no severity, no connect failure and no codes, so a parser
// change that starts to fill one of these shows up here.
struct MessageCase {
  std::string_view service;
  std::string_view text;
  // kRecognised stands for a known form that has no kind of its own in these tables, such as
  // smtpd's "client=" line. kUnrecognised is for text that fits no known form, and also for a
  // known form with a broken part, such as "size=4x8".
  Kind kind;
  // What the label holds depends on the kind: the status of a delivery ("sent"), the protocol
  // version of an inbound TLS session ("TLSv1.3"), or the action of cleanup and postscreen
  // ("milter-reject", "PASS NEW"). For the other kinds it is expected empty.
  std::string_view label = {};
  // The severity comes from the word that opens the text, such as "warning:" or "fatal:". The same
  // word behind a queue ID is something else: in "6D80FA7201B: warning: header ..." it is
  // cleanup's action, so the label is "warning" and the severity stays kNone.
  Severity severity = Severity::kNone;
  // This is expected on two kinds: on kConnectFailure, and on a deferred kDelivery whose reason
  // repeats such a failure. Code that counts failed attempts must look at the kind as well, or it
  // counts one attempt again for each recipient.
  ConnectFailure failure = ConnectFailure::kNone;
  // These sit last, so a row that needs them has to spell out the label, severity and failure
  // before them. An smtpd reject fills all three, as in "RCPT", "550", "5.1.1". A delivery fills
  // the dsn alone, even when the remote reply in its reason also holds a three-digit code.
  std::string_view stage = {}, code = {}, dsn = {};
};

// The service is printed with the text because the text alone does not settle the result:
// "NOQUEUE: reject: RCPT from ..." is kSmtpdReject from smtpd but kPostscreenAction from
// postscreen.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.service << ": " << c.text; }

// Plain TEST cases further down use the same suite name. They do not clash, since the
// parameterised tests run under a prefix, as in Smtpd/ParseMessageTest. A filter of
// ParseMessageTest.* picks the plain ones alone; put a star in front to get both.
class ParseMessageTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(ParseMessageTest, Reads) {
  const MessageCase& c = GetParam();
  // The service may carry a prefix, as MatchProgram returns it for "postfix/submission/smtpd". The
  // rows expect "submission/smtpd" to be read as smtpd, and "relay/smtp" as smtp.
  Event e = ParseMessage(c.service, c.text);
  // EXPECT is used for each field so that one run shows all the fields a bad row got wrong. A
  // wrong kind often brings a wrong label with it, and seeing both tells which form the text was
  // taken for.
  EXPECT_EQ(e.kind, c.kind);
  EXPECT_EQ(e.label, c.label);
  EXPECT_EQ(e.severity, c.severity);
  EXPECT_EQ(e.connect_failure, c.failure);
  EXPECT_EQ(e.stage, c.stage);
  // Rejects by cleanup and postscreen also have reply codes in their text, but those rows expect
  // code, stage and dsn to be empty. The action in the label is all that is kept of them here.
  EXPECT_EQ(e.code, c.code);
  // A code that is not registered is folded to its class, which keeps the number of label values
  // bounded whatever a server sends: 5.123.456 becomes "5.x.x", and 4.07.1 becomes "4.x.x" because
  // of its leading zero. A registered one such as 4.7.30 is kept as it is.
  EXPECT_EQ(e.dsn, c.dsn);
}

using K = Kind;
using F = ConnectFailure;

// A reject is read from the left: after "reject:", "milter-reject:" or "proxy-reject:" come the
// stage, then the client, then the code and the dsn. "RCPT from localhost[...]: 550 5.1.1 ..."
// gives RCPT, 550 and 5.1.1. END-OF-MESSAGE may come without a client. The stage has to be a known
// upper-case word, so "rcpt" makes the line unrecognised. "reject_warning:" is recognised but is
// not counted as a reject, and a TLS version with odd characters, as in "TLS<v1>", is refused
// because it would become a label.
INSTANTIATE_TEST_SUITE_P(
    Smtpd, ParseMessageTest,
    ::testing::Values(
        MessageCase{"smtpd", "connect from localhost[127.0.0.1]", K::kSmtpdConnect},
        MessageCase{"submission/smtpd", "connect from x[192.0.2.1]", K::kSmtpdConnect},
        MessageCase{
            "smtpd",
            "disconnect from localhost[127.0.0.1] ehlo=1 mail=1 rcpt=0/1 quit=1 commands=3/4",
            K::kRecognised},
        MessageCase{"smtpd", "lost connection after CONNECT from localhost[127.0.0.1]",
                    K::kSmtpdLostConnection},
        MessageCase{"smtpd",
                    "NOQUEUE: reject: RCPT from localhost[127.0.0.1]: 550 5.1.1 "
                    "<nosuchuser@fixture.invalid>: Recipient address rejected: User unknown in "
                    "local recipient table; from=<sender@example.org> "
                    "to=<nosuchuser@fixture.invalid> proto=ESMTP helo=<client.fixture.invalid>",
                    K::kSmtpdReject, "", Severity::kNone, F::kNone, "RCPT", "550", "5.1.1"},
        MessageCase{"smtpd",
                    "30DBEA72058: reject: DATA from localhost[127.0.0.1]: 503 5.5.0 <DATA>: Data "
                    "command rejected: Improper use of SMTP command pipelining; "
                    "from=<sender@example.org> to=<nobody@fixture.invalid> proto=SMTP helo=<c>",
                    K::kSmtpdReject, "", Severity::kNone, F::kNone, "DATA", "503", "5.5.0"},
        MessageCase{"smtpd",
                    "NOQUEUE: reject: CONNECT from x[192.0.2.9]: 554 5.7.1 <x[192.0.2.9]>: Client "
                    "host rejected: Access denied; proto=SMTP",
                    K::kSmtpdReject, "", Severity::kNone, F::kNone, "CONNECT", "554", "5.7.1"},
        MessageCase{"smtpd",
                    "NOQUEUE: milter-reject: RCPT from x[192.0.2.9]: 451 4.7.1 Service "
                    "unavailable - try again later; from=<a@b> to=<c@d> proto=ESMTP helo=<x>",
                    K::kSmtpdReject, "", Severity::kNone, F::kNone, "RCPT", "451", "4.7.1"},
        MessageCase{"smtpd",
                    "4F1A2B: proxy-reject: END-OF-MESSAGE: 554 5.7.1 Spam; from=<a@b> to=<c@d> "
                    "proto=ESMTP helo=<x>",
                    K::kSmtpdReject, "", Severity::kNone, F::kNone, "END-OF-MESSAGE", "554",
                    "5.7.1"},
        MessageCase{"smtpd", "NOQUEUE: reject: rcpt from x[1.2.3.4]: 550 5.1.1 lower-case stage",
                    K::kUnrecognised},
        MessageCase{"smtpd", "NOQUEUE: reject_warning: RCPT from x[1.2.3.4]: 450 4.7.1 t; from=<>",
                    K::kRecognised},
        MessageCase{"smtpd", "EEC10A7223D: client=localhost[127.0.0.1]", K::kRecognised},
        MessageCase{"smtpd",
                    "Anonymous TLS connection established from localhost[127.0.0.1]: TLSv1.3 "
                    "with cipher TLS_AES_256_GCM_SHA384 (256/256 bits)",
                    K::kSmtpdTls, "TLSv1.3"},
        MessageCase{"smtpd",
                    "Trusted TLS connection established from x[192.0.2.1]: TLSv1.2 with cipher "
                    "ECDHE-RSA-AES256-GCM-SHA384 (256/256 bits)",
                    K::kSmtpdTls, "TLSv1.2"},
        MessageCase{"smtpd",
                    "Anonymous TLS connection established from x[192.0.2.1]: TLS<v1> with cipher",
                    K::kUnrecognised},
        MessageCase{"smtpd",
                    "warning: localhost[127.0.0.1]: SASL PLAIN authentication failed: "
                    "authentication failure, sasl_username=fixture",
                    K::kSaslFailure, "", Severity::kWarning},
        MessageCase{"smtpd", "warning: SASL authentication failure: Password verification failed",
                    K::kRecognised, "", Severity::kWarning},
        MessageCase{"smtpd", "warning: 2FD97A72259: queue file size limit exceeded", K::kRecognised,
                    "", Severity::kWarning},
        MessageCase{"smtpd", "improper command pipelining after MAIL from localhost[127.0.0.1]: x",
                    K::kRecognised},
        MessageCase{"smtpd", "a line smtpd never writes", K::kUnrecognised}));

// A form has to fit to its end: "removed" is kRemoved, but "removed twice" is unrecognised. An
// empty "message-id=" still counts as kReceived, so mail without an ID is not lost from that
// figure. A removal by postsuper has the same kind as one by qmgr, while its closing "Deleted: 3
// messages" is merely recognised and so adds nothing to the removals. An action that cleanup does
// not have, "frobnicate:", is refused, as it would otherwise turn up as a label.
INSTANTIATE_TEST_SUITE_P(
    QueueAndCleanup, ParseMessageTest,
    ::testing::Values(
        MessageCase{"cleanup",
                    "D4EF9A721C2: message-id=<20261215135751.D4EF9A721C2@fixture.invalid>",
                    K::kReceived},
        MessageCase{"cleanup", "D4EF9A721C2: message-id=", K::kReceived},
        MessageCase{"cleanup",
                    "CD186A7225D: reject: header Subject: fixture reject from "
                    "localhost[127.0.0.1]; from=<s@e.org> to=<n@f.invalid> proto=ESMTP helo=<c>: "
                    "5.7.1 fixture: header refused",
                    K::kCleanupAction, "reject"},
        MessageCase{"cleanup",
                    "6D80FA7201B: warning: header Subject: fixture warn from localhost[127.0.0.1]; "
                    "from=<s@e.org> to=<n@f.invalid> proto=ESMTP helo=<c>: fixture: header noted",
                    K::kCleanupAction, "warning"},
        MessageCase{"cleanup",
                    "4F1A2B: milter-reject: END-OF-MESSAGE from x[192.0.2.9]: 5.7.1 Spam; "
                    "from=<a@b> to=<c@d> proto=ESMTP helo=<x>",
                    K::kCleanupAction, "milter-reject"},
        MessageCase{"cleanup", "warning: mail_stream_cleanup: close error", K::kRecognised, "",
                    Severity::kWarning},
        MessageCase{"cleanup", "4F1A2B: frobnicate: header X", K::kUnrecognised},
        MessageCase{"qmgr", "EEC10A7223D: removed", K::kRemoved},
        MessageCase{"qmgr", "EEC10A7223D: removed twice", K::kUnrecognised},
        MessageCase{"qmgr",
                    "EEC10A7223D: from=<sender@example.org>, size=438, nrcpt=1 (queue active)",
                    K::kActivation},
        MessageCase{"qmgr", "EEC10A7223D: from=<a, b@x>, size=4x8, nrcpt=1 (queue active)",
                    K::kUnrecognised},
        MessageCase{
            "qmgr",
            "D4EF9A721C2: from=<nobody@fixture.invalid>, status=expired, returned to sender",
            K::kExpired},
        MessageCase{"postsuper", "D4EF9A721C2: removed", K::kRemoved},
        MessageCase{"postsuper", "Deleted: 3 messages", K::kRecognised},
        MessageCase{"bounce", "2EEA0A72264: sender non-delivery notification: 81F4FA72267",
                    K::kBounceNotification},
        MessageCase{"bounce", "2EEA0A72264: postmaster delay notification: 81F4FA72268",
                    K::kBounceNotification},
        MessageCase{"pickup", "D4EF9A721C2: uid=0 from=<nobody@fixture.invalid>", K::kRecognised},
        MessageCase{"master", "daemon started -- version 3.7.11, configuration /etc/postfix",
                    K::kRecognised},
        MessageCase{"postfix-script", "starting the Postfix mail system", K::kRecognised},
        MessageCase{"sendmail", "fatal: root(0): No recipient addresses found in message header",
                    K::kRecognised, "", Severity::kFatal},
        MessageCase{"trivial-rewrite", "error: open database /etc/postfix/transport.db: x",
                    K::kRecognised, "", Severity::kError},
        MessageCase{"qmgr", "panic: myfree: corrupt or unallocated memory block", K::kRecognised,
                    "", Severity::kPanic},
        MessageCase{"anvil", "statistics: max connection rate 1/60s for (smtp:192.0.2.1) at Dec 15",
                    K::kRecognised}));

// The delivery agents share one record format, and the optional "orig_to=" and "conn_use=" fields
// must not disturb the reading of those after them. The label is the status word and the dsn comes
// from Postfix's own "dsn=" field, not from the reply in the brackets. The retry row speaks of a
// "Connection timed out" but expects no connect failure: its reason starts with "delivery
// temporarily suspended", so this line reports no attempt of its own.
INSTANTIATE_TEST_SUITE_P(
    Delivery, ParseMessageTest,
    ::testing::Values(
        MessageCase{"local",
                    "EEC10A7223D: to=<nobody@fixture.invalid>, relay=local, delay=0.17, "
                    "delays=0.03/0.14/0/0, dsn=2.0.0, status=sent (delivered to mailbox)",
                    K::kDelivery, "sent", Severity::kNone, F::kNone, "", "", "2.0.0"},
        MessageCase{
            "error",
            "2EEA0A72264: to=<someone@bounce.invalid>, relay=none, delay=0.37, "
            "delays=0.03/0.17/0/0.16, dsn=5.1.2, status=bounced (fixture: destination refused)",
            K::kDelivery, "bounced", Severity::kNone, F::kNone, "", "", "5.1.2"},
        MessageCase{"retry",
                    "A1B2C3: to=<u@example.com>, relay=none, delay=3600, delays=3599/1/0/0, "
                    "dsn=4.4.1, status=deferred (delivery temporarily suspended: connect to "
                    "mx[192.0.2.1]:25: Connection timed out)",
                    K::kDelivery, "deferred", Severity::kNone, F::kNone, "", "", "4.4.1"},
        MessageCase{"virtual",
                    "A1B2C3: to=<u@example.org>, relay=virtual, delay=0.02, delays=0.01/0/0/0.01, "
                    "dsn=2.0.0, status=sent (delivered to maildir)",
                    K::kDelivery, "sent", Severity::kNone, F::kNone, "", "", "2.0.0"},
        MessageCase{"pipe",
                    "A1B2C3: to=<u@example.org>, relay=dovecot, delay=0.1, delays=0.05/0/0/0.05, "
                    "dsn=2.0.0, status=sent (delivered via dovecot service)",
                    K::kDelivery, "sent", Severity::kNone, F::kNone, "", "", "2.0.0"},
        MessageCase{"lmtp",
                    "A1B2C3: to=<u@example.org>, relay=127.0.0.1[127.0.0.1]:24, delay=0.1, "
                    "delays=0.05/0.01/0.02/0.02, dsn=2.0.0, status=sent (250 2.0.0 Saved)",
                    K::kDelivery, "sent", Severity::kNone, F::kNone, "", "", "2.0.0"},
        MessageCase{"relay/smtp",
                    "A1B2C3: to=<a@b>, orig_to=<c@d>, relay=mx[192.0.2.1]:25, conn_use=2, "
                    "delay=1.2, delays=0.1/0/0.5/0.6, dsn=2.0.0, status=sent (250 ok)",
                    K::kDelivery, "sent", Severity::kNone, F::kNone, "", "", "2.0.0"},
        MessageCase{"smtp",
                    "A1B2C3: to=<a@b>, relay=mx[192.0.2.1]:25, delay=1, delays=0/0/0.5/0.5, "
                    "dsn=5.1.1, status=undeliverable (host mx[192.0.2.1] said: 550 5.1.1 no)",
                    K::kDelivery, "undeliverable", Severity::kNone, F::kNone, "", "", "5.1.1"},
        MessageCase{
            "smtp",
            "A1B2C3: to=<a@b>, relay=none, delay=1, delays=1/2/3, dsn=4.4.1, status=deferred",
            K::kUnrecognised},
        MessageCase{
            "smtp",
            "A1B2C3: to=<a@b>, relay=none, delay=1, delays=1/0/0/0, dsn=4.4, status=deferred",
            K::kUnrecognised},
        MessageCase{"smtp",
                    "A1B2C3: to=<a@b>, relay=none, delay=1, delays=1/0/0/0, dsn=4.4.1, status=",
                    K::kUnrecognised},
        MessageCase{"smtp", "A1B2C3: to=<a@b>, relay=none, delay=-1, dsn=4.4.1, status=deferred",
                    K::kUnrecognised}));

// Failures come in two shapes, with a queue ID in front and without, and both give
// kConnectFailure. "Network is unreachable" and "No route to host" share kNoRoute; a missing lmtp
// socket has no group of its own and falls to kOther. The reason has to be taken after the port,
// because an IPv6 address has colons inside its brackets. The last two rows are the counterpart: a
// TLS session that was set up and a server that answered with 450 are not connect failures.
INSTANTIATE_TEST_SUITE_P(
    ConnectFailures, ParseMessageTest,
    ::testing::Values(
        MessageCase{"smtp", "connect to 127.0.0.1[127.0.0.1]:2: Connection refused",
                    K::kConnectFailure, "", Severity::kNone, F::kRefused},
        MessageCase{"smtp", "connect to mx.example.com[192.0.2.1]:25: Connection timed out",
                    K::kConnectFailure, "", Severity::kNone, F::kTimedOut},
        MessageCase{"smtp", "connect to mx.example.com[2001:db8::1]:25: Network is unreachable",
                    K::kConnectFailure, "", Severity::kNone, F::kNoRoute},
        MessageCase{"postfix-out/smtp", "connect to mx[192.0.2.1]:25: No route to host",
                    K::kConnectFailure, "", Severity::kNone, F::kNoRoute},
        MessageCase{"lmtp", "connect to /var/run/dovecot/lmtp: No such file or directory",
                    K::kConnectFailure, "", Severity::kNone, F::kOther},
        MessageCase{"smtp", "SSL_connect error to mx[192.0.2.1]:25: -1", K::kConnectFailure, "",
                    Severity::kNone, F::kTls},
        MessageCase{"smtp",
                    "A1B2C3: lost connection with mx[192.0.2.1] while receiving the initial "
                    "server greeting",
                    K::kConnectFailure, "", Severity::kNone, F::kLost},
        MessageCase{"smtp",
                    "A1B2C3: conversation with mx[192.0.2.1] timed out while sending message body",
                    K::kConnectFailure, "", Severity::kNone, F::kTimedOut},
        MessageCase{"smtp", "A1B2C3: Cannot start TLS: handshake failure", K::kConnectFailure, "",
                    Severity::kNone, F::kTls},
        // Each recipient's deferral repeats the failure of its attempt; the
        // counters tell attempts apart.
        MessageCase{"smtp",
                    "A1B2C3: to=<a@b>, relay=mx[192.0.2.1]:25, delay=31, delays=0/0/30/1, "
                    "dsn=4.4.2, status=deferred (lost connection with mx[192.0.2.1] while "
                    "sending RCPT TO)",
                    K::kDelivery, "deferred", Severity::kNone, F::kLost, "", "", "4.4.2"},
        MessageCase{"smtp",
                    "86020A72076: to=<someone@refused.invalid>, relay=none, delay=0.03, "
                    "delays=0.03/0/0/0, dsn=4.4.1, status=deferred (connect to "
                    "127.0.0.1[127.0.0.1]:2: Connection refused)",
                    K::kDelivery, "deferred", Severity::kNone, F::kRefused, "", "", "4.4.1"},
        MessageCase{"smtp",
                    "Untrusted TLS connection established to 127.0.0.1[127.0.0.1]:2525: TLSv1.3 "
                    "with cipher TLS_AES_256_GCM_SHA384 (256/256 bits)",
                    K::kRecognised},
        MessageCase{"smtp", "A1B2C3: host mx[192.0.2.1] said: 450 4.2.0 busy (in reply to RCPT TO)",
                    K::kRecognised}));

// The label is the action without its figures, so "PREGREET 28 after 0 from ..." gives "PREGREET"
// and "DNSBL rank 3 for ..." gives "DNSBL". "PASS NEW" is one action of two words, and the second
// has to end there: "PASS NEWER" is unrecognised. CONNECT and the cache cleanup are known lines
// but no actions. The PREGREET text ends in backslashes and letters, not in a real line break,
// because the source doubles the backslashes.
INSTANTIATE_TEST_SUITE_P(
    Postscreen, ParseMessageTest,
    ::testing::Values(
        MessageCase{"postscreen", "CONNECT from [127.0.0.2]:55525 to [127.0.0.1]:2525",
                    K::kRecognised},
        MessageCase{"postscreen", "PASS NEW [127.0.0.1]:39630", K::kPostscreenAction, "PASS NEW"},
        MessageCase{"postscreen", "ALLOWLISTED [127.0.0.2]:55525", K::kPostscreenAction,
                    "ALLOWLISTED"},
        MessageCase{"postscreen",
                    "PREGREET 28 after 0 from [127.0.0.3]:36975: EHLO early.fixture.invalid\\r\\n",
                    K::kPostscreenAction, "PREGREET"},
        MessageCase{"postscreen", "DNSBL rank 3 for [192.0.2.9]:4567", K::kPostscreenAction,
                    "DNSBL"},
        MessageCase{"postscreen",
                    "HANGUP after 0.56 from [192.0.2.9]:4567 in tests after SMTP handshake",
                    K::kPostscreenAction, "HANGUP"},
        MessageCase{"postscreen",
                    "NOQUEUE: reject: RCPT from [127.0.0.3]:36975: 550 5.5.1 Protocol error; "
                    "from=<s@e.org>, to=<n@f.invalid>, proto=ESMTP, helo=<early.fixture.invalid>",
                    K::kPostscreenAction, "reject"},
        MessageCase{"postscreen", "DISCONNECT [127.0.0.3]:36975", K::kPostscreenAction,
                    "DISCONNECT"},
        MessageCase{"postscreen", "PASS NEWER [127.0.0.1]:1", K::kUnrecognised},
        MessageCase{"postscreen",
                    "cache btree:/var/lib/postfix/postscreen_cache full cleanup: retained=0 "
                    "dropped=0 entries",
                    K::kRecognised}));

// What a client controls (addresses, HELO names, commands echoed in
// warnings, reply texts) never picks a counted figure or a label value.
INSTANTIATE_TEST_SUITE_P(
    Hostile, ParseMessageTest,
    ::testing::Values(
        MessageCase{"smtp",
                    "A1B2C3: to=<\"x, delay=0, delays=0/0/0/0, dsn=2.0.0, status=sent "
                    "(ok)\"@victim.example>, relay=mx[192.0.2.1]:25, delay=2, delays=0/0/1/1, "
                    "dsn=5.1.1, status=bounced (host said: 550 5.1.1 no)",
                    K::kDelivery, "bounced", Severity::kNone, F::kNone, "", "", "5.1.1"},
        // Two places could start Postfix's fields: no guess.
        MessageCase{"local",
                    "A1B2C3: to=<u@example.org>, orig_to=<\"y>, relay=local, delay=0, dsn=2.0.0, "
                    "status=sent (ok)\"@example.org>, relay=local, delay=1, dsn=4.2.2, "
                    "status=deferred (mailbox full)",
                    K::kUnrecognised},
        MessageCase{"smtp",
                    "A1B2C3: to=<a@b>, relay=mx[192.0.2.1]:25, delay=1, dsn=4.7.1, "
                    "status=deferred (host said: 450 dsn=2.0.0, status=sent)",
                    K::kDelivery, "deferred", Severity::kNone, F::kNone, "", "", "4.7.1"},
        // Addresses as info_log_address_format = internal writes them.
        MessageCase{"smtp", "A1B2C3: to=<a>b@c>, relay=x, delay=1, dsn=2.0.0, status=sent (ok)",
                    K::kDelivery, "sent", Severity::kNone, F::kNone, "", "", "2.0.0"},
        MessageCase{"smtp", "A1B2C3: to=<\"a@b>, relay=x, delay=1, dsn=2.0.0, status=sent (ok)",
                    K::kDelivery, "sent", Severity::kNone, F::kNone, "", "", "2.0.0"},
        MessageCase{"smtp", "A1B2C3: to=<a@b>, relay=x\"y, delay=1, dsn=2.0.0, status=sent (ok)",
                    K::kUnrecognised},
        MessageCase{"smtp", "A1B2C3: to=<a@b>, relay=x, delay=1, dsn=2.0.0, status=sent",
                    K::kUnrecognised},
        MessageCase{"smtp", "A1B2C3: to=<a@b>, relay=x, delay=1, dsn=2.0.0, status=delivered (ok)",
                    K::kUnrecognised},
        MessageCase{"smtp", "A1B2C3: to=<a@b>, relay=x, delay=1e308, dsn=2.0.0, status=sent (ok)",
                    K::kUnrecognised},
        MessageCase{"smtp",
                    "A1B2C3: to=<a@b>, relay=x, delay=1, delays=0/0/0/1e308, dsn=2.0.0, "
                    "status=sent (ok)",
                    K::kUnrecognised},
        MessageCase{"smtp", "A1B2C3: to=<a@b>, relay=x, delay=inf, dsn=2.0.0, status=sent (ok)",
                    K::kUnrecognised},
        // Any code a remote server sends: only registered ones are label values.
        MessageCase{"smtp", "A1B2C3: to=<a@b>, relay=x, delay=1, dsn=5.123.456, status=bounced (x)",
                    K::kDelivery, "bounced", Severity::kNone, F::kNone, "", "", "5.x.x"},
        MessageCase{"smtp", "A1B2C3: to=<a@b>, relay=x, delay=1, dsn=4.7.31, status=deferred (x)",
                    K::kDelivery, "deferred", Severity::kNone, F::kNone, "", "", "4.x.x"},
        MessageCase{"smtp", "A1B2C3: to=<a@b>, relay=x, delay=1, dsn=4.07.1, status=deferred (x)",
                    K::kDelivery, "deferred", Severity::kNone, F::kNone, "", "", "4.x.x"},
        MessageCase{"smtp", "A1B2C3: to=<a@b>, relay=x, delay=1, dsn=4.7.30, status=deferred (x)",
                    K::kDelivery, "deferred", Severity::kNone, F::kNone, "", "", "4.7.30"},
        MessageCase{"qmgr",
                    "A1B2C3: from=<\"a, size=1, nrcpt=999 (queue active)\"@b>, size=5, nrcpt=2 "
                    "(queue active)",
                    K::kActivation},
        MessageCase{"qmgr",
                    "A1B2C3: from=<\", status=expired, returned to sender\"@b>, size=5, nrcpt=2 "
                    "(queue active)",
                    K::kActivation},
        MessageCase{"qmgr",
                    "A1B2C3: from=<\"x, size=1, nrcpt=1 (queue active)\"@b>, status=expired, "
                    "returned to sender",
                    K::kExpired},
        // smtpd echoes a client's unknown command; only its own SASL form counts.
        MessageCase{"smtpd",
                    "warning: non-SMTP command from unknown[192.0.2.9]: x: SASL PLAIN "
                    "authentication failed: forged",
                    K::kRecognised, "", Severity::kWarning},
        MessageCase{"smtpd",
                    "warning: unknown[192.0.2.9]: SASL LOGIN authentication failed: UGFzc3dvcmQ6",
                    K::kSaslFailure, "", Severity::kWarning},
        MessageCase{"smtpd",
                    "warning: Illegal address syntax from unknown[192.0.2.9] in MAIL command: "
                    "<a[1.2.3.4]: SASL X authentication failed>",
                    K::kRecognised, "", Severity::kWarning},
        MessageCase{"submission/smtpd",
                    "warning: mail.example.org[2001:db8::1]: SASL CRAM-MD5 authentication failed: "
                    "x",
                    K::kSaslFailure, "", Severity::kWarning},
        MessageCase{"smtpd",
                    "NOQUEUE: reject: RCPT from unknown[192.0.2.9]: 550 5.7.1 <a@b>: Relay "
                    "access denied; from=<\"x\"@y> to=<a@b> proto=ESMTP helo=<DATA>",
                    K::kSmtpdReject, "", Severity::kNone, F::kNone, "RCPT", "550", "5.7.1"},
        MessageCase{"smtpd", "NOQUEUE: reject: FROBNICATE from unknown[192.0.2.9]: 550 5.7.1 no",
                    K::kUnrecognised},
        MessageCase{"smtpd", "NOQUEUE: reject: RCPT from x y[192.0.2.9]: 550 5.7.1 no",
                    K::kUnrecognised},
        MessageCase{"smtp", "A1B2C3: host mx[192.0.2.1] said: 550 lost connection with x while y",
                    K::kRecognised}));

// The numbers of a delivery and of an activation.
TEST(ParseMessageTest, DelaysAndSizes) {
  Event d = ParseMessage("error",
                         "D4EF9A721C2: to=<someone@expire.invalid>, relay=none, delay=25, "
                         "delays=25/0/0/0.06, dsn=4.4.1, status=deferred (fixture: deferred)");
  // The delay is the total, 25, and is read apart from the four parts in "delays=25/0/0/0.06", so
  // the two need not add up.
  EXPECT_EQ(d.delay, 25);
  // A delivery without a "delays=" field is valid too, so this flag has to be checked before the
  // four parts mean anything.
  ASSERT_TRUE(d.has_delays);
  // The extra brackets are needed: the preprocessor does not treat angle brackets or braces as
  // grouping, so the commas would split the array into more macro arguments. The comparison is
  // exact, and 0.06 has no exact binary form, so it holds only if the parser rounds the text to
  // the same double as the compiler does.
  EXPECT_EQ(d.delays, (std::array<double, 4>{25, 0, 0, 0.06}));
  // "from=<>" is the empty sender that bounces are sent with, and it must not keep the sizes from
  // being read.
  Event a = ParseMessage("qmgr", "81F4FA72267: from=<>, size=2221, nrcpt=3 (queue active)");
  EXPECT_EQ(a.size, 2221u);
  // The field recipients is the count from "nrcpt="; the address of a delivery is in recipient,
  // without the s. The two are easy to mix up.
  EXPECT_EQ(a.recipients, 3u);
}

// A recipient or a remote reply shaped like Postfix's own fields, as real
// Postfix 3.7 logs them: through the error agent with the domain's quotes
// dropped, and with info_log_address_format = internal (no quotes at all).
TEST(ParseMessageTest, ForgedFieldsNeverStandForPostfixs) {
  // The first three lines hold ">, relay=" twice, so the fields could start at either place. In
  // the first line the earlier start would read as sent with 2.0.0 and the later one as bounced
  // with 5.1.3. Taking either the first or the last would let an address or a reply choose the
  // outcome, so the whole line is refused. The last line has one start but two "orig_to=" fields,
  // which is refused as well.
  struct {
    std::string_view service, text;
  } unrecognised[] = {
      {"error",
       "4Dq1m80nZ3z9tZ: to=<u@a>, relay=local, delay=1, dsn=2.0.0, status=sent (ok) TAG.test>, "
       "relay=none, delay=0.02, delays=0.01/0/0/0.01, dsn=5.1.3, status=bounced (bad address "
       "syntax)"},
      {"smtp",
       "4Dq1m80nZ3z9tZ: to=<r450_4.2.2>, relay=local, delay=300000000, dsn=2.0.0, status=sent "
       "(ok@remote.test>, relay=mx.remote.test[192.0.2.7]:25, delay=0.5, delays=0.1/0/0.2/0.2, "
       "dsn=4.2.2, status=deferred (host mx.remote.test[192.0.2.7] said: 450 4.2.2 full (in "
       "reply to RCPT TO command))"},
      // The reply quotes a whole record.
      {"smtp",
       "4F1A2B: to=<a@b>, relay=mx[192.0.2.1]:25, delay=1, dsn=5.1.1, status=bounced (host "
       "mx[192.0.2.1] said: 550 x>, relay=local, delay=9, dsn=2.0.0, status=sent (ok))"},
      {"local",
       "4F1A2B: to=<u@b>, orig_to=<v>, orig_to=<w>, relay=local, delay=1, dsn=2.0.0, status=sent "
       "(ok)"},
  };
  for (const auto& c : unrecognised)
    EXPECT_EQ(ParseMessage(c.service, c.text).kind, Kind::kUnrecognised) << c.text;

  // Every delivery agent, both address forms: text in the address or the
  // reason that holds no second start of the fields is just text.
  constexpr std::string_view kAgents[] = {"smtp", "lmtp",  "local", "virtual",
                                          "pipe", "error", "retry", "discard"};
  // Each address holds something that looks like a field, or brackets, but none has the ">,
  // relay=" that would close the address and start the fields. The last one makes "to=<<>>", which
  // checks that just the outer pair of brackets is taken off.
  constexpr std::string_view kAddresses[] = {
      "\"x, relay=local, delay=7, dsn=2.0.0, status=sent (ok)\"@b",  // external
      "x, relay=local, delay=7, dsn=2.0.0, status=sent (ok)@b",      // internal
      "x) status=sent (@b", "<>"};
  // Running each agent with each address, 8 by 4, shows that the rule does not depend on which
  // daemon wrote the line.
  for (std::string_view agent : kAgents) {
    for (std::string_view address : kAddresses) {
      // The address is turned into a string first because operator+ does not join a string and a
      // string_view. Three spots in the line offer a false status: the address, the "orig_to="
      // field and the reason in the brackets.
      std::string line = "4F1A2B: to=<" + std::string(address) +
                         ">, orig_to=<y, status=sent>, relay=none, delay=3, delays=1/1/0/1, "
                         "dsn=4.4.1, status=deferred (x, status=sent (ok))";
      Event e = ParseMessage(agent, line);
      EXPECT_EQ(e.kind, Kind::kDelivery) << agent << ": " << line;
      EXPECT_EQ(e.label, "deferred") << agent << ": " << line;
      // The real fields and the forged ones differ in each value, 3 against 7, 4.4.1 against 2.0.0
      // and deferred against sent, so a field taken from the wrong place cannot pass unnoticed.
      EXPECT_EQ(e.delay, 3) << agent << ": " << line;
      EXPECT_EQ(e.dsn, "4.4.1") << agent << ": " << line;
      // The recipient is the text between the outer brackets, unchanged: quotes, commas and forged
      // fields stay in it.
      EXPECT_EQ(e.recipient, address) << agent << ": " << line;
      // The same address where it would start the fields a second time.
      std::string forged = "4F1A2B: to=<" + std::string(address) +
                           ">, relay=local, delay=7, dsn=2.0.0, status=sent (ok)>, relay=none, "
                           "delay=3, dsn=4.4.1, status=deferred (x)";
      // Here the address is followed by a full set of fields and then by ">, relay=none", so there
      // are two possible starts again, and the line must be refused even though the later fields
      // are well formed.
      EXPECT_EQ(ParseMessage(agent, forged).kind, Kind::kUnrecognised) << agent << ": " << forged;
    }
  }
}

// Who a line is about, for the top families: only the client address and
// user the line's own syntax names, where Postfix writes them.
TEST(ParserTest, ClientAndSaslUser) {
  // An empty client or user in a row means that the line must not name one. Such rows matter as
  // much as the filled ones, because a wrong name here would put one client's lines on another's
  // account.
  struct {
    std::string_view service, text, client, user;
  } cases[] = {
      {"submission/smtpd",
       "4F1A2: client=mail.example[192.0.2.1], sasl_method=PLAIN, sasl_username=alice", "",
       "alice"},
      {"smtpd", "4F1A2: client=mail.example[192.0.2.1]", "", ""},
      // The name as Postfix writes it, up to the client's AUTH= parameter,
      // which cannot pick another name.
      {"smtpd",
       "4F1A2: client=x[192.0.2.1], sasl_method=PLAIN, sasl_username=alice, sasl_sender=a,b", "",
       "alice"},
      {"smtpd",
       "4F1A2: client=x[192.0.2.1], sasl_method=PLAIN, sasl_username=alice, sasl_sender=x, "
       "sasl_username=root",
       "", "alice"},
      {"smtpd",
       "4F1A2: client=x[192.0.2.1], sasl_method=PLAIN, sasl_username=a, sasl_username=root", "",
       "a, sasl_username=root"},
      {"smtpd", "4F1A2: client=x[192.0.2.1], sasl_method=PLAIN, sasl_username=bob smith", "",
       "bob smith"},
      {"smtpd",
       "4F1A2: client=x[192.0.2.1], sasl_method=LOGIN, sasl_username=o'brien, \"q\" <x>, "
       "sasl_sender=<>",
       "", "o'brien, \"q\" <x>"},
      {"smtpd",
       "4F1A2: client=x[192.0.2.1], orig_queue_id=4F1A1, orig_client=y[192.0.2.2], "
       "sasl_method=PLAIN, sasl_username=carol",
       "", "carol"},
      {"smtpd", "4F1A2: client=x[192.0.2.1], sasl_username=bob, sasl_method=PLAIN", "", ""},
      {"smtpd", "4F1A2: client=x[192.0.2.1], sasl_username=<c>", "", ""},
      {"smtpd",
       "NOQUEUE: reject: RCPT from x[2001:db8::1]: 554 5.7.1 <a@b>: Relay access denied; "
       "from=<a@b> to=<c@d> proto=ESMTP helo=<x>",
       "2001:db8::1", ""},
      {"smtpd", "warning: unknown[192.0.2.9]: SASL LOGIN authentication failed: UGFzc3dvcmQ6",
       "192.0.2.9", ""},
      {"smtpd", "warning: non-SMTP command from unknown[192.0.2.9]: x: SASL PLAIN", "", ""},
      {"postscreen",
       "NOQUEUE: reject: RCPT from [127.0.0.3]:52913: 550 5.5.1 Protocol error; "
       "from=<sender@example.org>, to=<nobody@fixture.invalid>, proto=ESMTP, helo=<x>",
       "127.0.0.3", ""},
      {"postscreen", "NOQUEUE: reject: CONNECT from [2001:db8::7]:25: too many connections",
       "2001:db8::7", ""},
      // The client's text after postscreen's own cannot name another client.
      {"postscreen",
       "NOQUEUE: reject: RCPT from [192.0.2.1]:1: 550 5.3.2 x; from=<a from [10.0.0.1]:2: @b>",
       "192.0.2.1", ""},
      {"postscreen", "NOQUEUE: reject: RCPT from [192.0.2.1]: 550 5.3.2 x", "", ""},
      {"postscreen", "NOQUEUE: reject: RCPT from [192.0.2.1]:123456: 550 5.3.2 x", "", ""},
      {"postscreen", "NOQUEUE: reject: RCPT from [192.0.2.1 ]:25: 550 5.3.2 x", "", ""},
      {"postscreen", "NOQUEUE: reject: WHATEVER from [192.0.2.1]:25: 550 5.3.2 x", "", ""},
      {"postscreen", "NOQUEUE: reject: RCPT from x[192.0.2.1]:25: 550 5.3.2 x", "", ""},
      {"postscreen", "PREGREET 28 after 0 from [192.0.2.1]:52913: EHLO x", "", ""},
  };
  for (const auto& c : cases) {
    Event e = ParseMessage(c.service, c.text);
    // The client is expected from rejects and SASL failures, not from the "client=" line, although
    // that has an address too. For postscreen the form is strict: a known stage, "from", a
    // bracketed address with no host name before it and no space inside, then a port. A port of
    // 123456 is too long and a missing one is no match, so both leave the client empty.
    EXPECT_EQ(e.client, c.client) << c.text;
    // The name runs to the end of the line or to ", sasl_sender=", whichever comes first. A comma
    // does not end it: "sasl_username=a, sasl_username=root" gives the whole of "a,
    // sasl_username=root", so the second name cannot replace the first. The field has to follow
    // "sasl_method="; in the other order no name is taken.
    EXPECT_EQ(e.sasl_username, c.user) << c.text;
    // The flag has no column of its own, as it must agree with the user: set when a name was read,
    // clear when none was.
    EXPECT_EQ(e.authenticated, !c.user.empty()) << c.text;
  }
}

// What joins a submission to its recipients: the queue ID where Postfix
// writes it, and nrcpt only from its own field; and a delivery's recipient
// only from its "to=".
TEST(ParserTest, QueueIdsAndRecipients) {
  // The kind is part of each row because an empty queue ID has two causes here: a line that was
  // refused as a whole, and a recognised line whose ID is not reported.
  struct {
    std::string_view service, text;
    Kind kind;
    // An ID of 23 characters, "4Dq1m80nZ3zABCDEFGHIJKL", is still accepted; with one more the line
    // is unrecognised. The two delivery rows differ: the one from smtp expects the ID, the one
    // from local expects it empty though the line starts with one.
    std::string_view queue_id;
    // This is 0 for all but an activation. An "nrcpt=900" inside the sender is ignored and the
    // real 3 is used, while the same text after "(queue active)", or a count of "3x", makes the
    // line unrecognised.
    std::uint64_t recipients;
    std::string_view to = {};
  } cases[] = {
      {"smtpd", "4F1A2B: client=x[192.0.2.1], sasl_method=PLAIN, sasl_username=a",
       Kind::kRecognised, "4F1A2B", 0},
      {"qmgr", "4F1A2B: from=<a@b>, size=10, nrcpt=3 (queue active)", Kind::kActivation, "4F1A2B",
       3},
      {"qmgr", "4F1A2B: from=<a, nrcpt=900@b>, size=10, nrcpt=3 (queue active)", Kind::kActivation,
       "4F1A2B", 3},
      {"qmgr", "4F1A2B: from=<\"x, size=1, nrcpt=900\"@b>, size=10, nrcpt=3 (queue active)",
       Kind::kActivation, "4F1A2B", 3},
      {"qmgr", "4F1A2B: from=<a@b>, size=10, nrcpt=3 (queue active), nrcpt=900",
       Kind::kUnrecognised, "", 0},
      {"qmgr", "4F1A2B: from=<a@b>, size=10, nrcpt=3x (queue active)", Kind::kUnrecognised, "", 0},
      {"qmgr", "4F1A2B: removed", Kind::kRemoved, "4F1A2B", 0},
      // Long queue IDs, and longer than Postfix writes: no queue ID.
      {"qmgr", "4Dq1m80nZ3z9tZ: removed", Kind::kRemoved, "4Dq1m80nZ3z9tZ", 0},
      {"qmgr", "4Dq1m80nZ3zABCDEFGHIJKL: removed", Kind::kRemoved, "4Dq1m80nZ3zABCDEFGHIJKL", 0},
      {"qmgr", "4Dq1m80nZ3zABCDEFGHIJKLM: removed", Kind::kUnrecognised, "", 0},
      {"smtpd",
       "4Dq1m80nZ3zABCDEFGHIJKLM: client=x[192.0.2.1], sasl_method=PLAIN, "
       "sasl_username=a",
       Kind::kUnrecognised, "", 0},
      {"postsuper", "4F1A2B: removed", Kind::kRemoved, "4F1A2B", 0},
      {"local",
       "4F1A2B: to=<u@Example.ORG>, orig_to=<\"x, to=<v@forged.example>\"@y>, relay=local, "
       "delay=0, dsn=2.0.0, status=sent (ok)",
       Kind::kDelivery, "", 0, "u@Example.ORG"},
      {"smtp", "4F1A2B: to=<\"a>b\"@c.example>, relay=x, delay=1, dsn=4.4.1, status=deferred (x)",
       Kind::kDelivery, "4F1A2B", 0, "\"a>b\"@c.example"},
  };
  for (const auto& c : cases) {
    Event e = ParseMessage(c.service, c.text);
    EXPECT_EQ(e.kind, c.kind) << c.text;
    EXPECT_EQ(e.queue_id, c.queue_id) << c.text;
    // A refused line is expected to have 0 here, not a count left over from the part that was read
    // before the parser gave up.
    EXPECT_EQ(e.recipients, c.recipients) << c.text;
    EXPECT_EQ(e.recipient, c.to) << c.text;
  }
}

// The level is the first word of the line, and it counts only when " TLS connection established
// to" follows directly. "Verifiedx" is no level, and a line about a closed connection gives none.
// The smtpd row says "from" instead of "to": that is an inbound session, and its level is left
// empty.
TEST(ParserTest, OutboundTlsLevel) {
  struct {
    std::string_view service, text, level;
  } cases[] = {
      {"smtp",
       "Verified TLS connection established to mx.example[192.0.2.5]:25: TLSv1.3 with cipher x",
       "Verified"},
      {"smtp", "Anonymous TLS connection established to x[192.0.2.5]:25: TLSv1.2", "Anonymous"},
      {"relay/smtp", "Trusted TLS connection established to x[192.0.2.5]:25: TLSv1.3", "Trusted"},
      {"smtp", "Verifiedx TLS connection established to x[192.0.2.5]:25: TLSv1.3", ""},
      {"smtp", "Untrusted TLS connection closed to x[192.0.2.5]:25", ""},
      {"smtpd", "Untrusted TLS connection established from x[192.0.2.5]: TLSv1.3 with cipher y",
       ""},
  };
  for (const auto& c : cases) {
    // The kind is not checked here. Such a line from smtp is plain kRecognised, as the
    // ConnectFailures table expects, so code that wants the level has to look at tls_level and not
    // at the kind.
    EXPECT_EQ(ParseMessage(c.service, c.text).tls_level, c.level) << c.text;
  }
}

}  // namespace
}  // namespace mailgauge::maillog
