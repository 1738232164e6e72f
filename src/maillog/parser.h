// The mail-log parser: a pure function from one line to one event.
//
//   SyslogLine s;
//   if (SplitSyslogLine("Dec 15 13:57:55 mx postfix/qmgr[7]: 4F1A2: removed", s)) {
//     std::string_view service = MatchProgram(s.program, names);  // "qmgr"
//     Event e = ParseMessage(service, s.text);                    // kRemoved
//   }
//
// Nothing allocates: an event's texts are views into the line. Thread-safe
// (pure functions).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace mailgauge::maillog {

enum class Kind : std::uint8_t {
  kUnrecognised,
  kRecognised,  // understood, counted only as a line (and by severity)
  kSmtpdConnect,
  kSmtpdLostConnection,
  kSmtpdReject,  // stage, code, dsn; dnsbl of a blocklist reject
  kSaslFailure,
  kSmtpdTls,  // label: protocol
  kReceived,
  kActivation,  // size, recipients
  kDelivery,    // label: status; dsn, delay, delays
  kExpired,
  kRemoved,
  kBounceNotification,
  kConnectFailure,    // connect_failure
  kCleanupAction,     // label: action
  kPostscreenAction,  // label: action; dnsbl of a blocklist reject
  kDnsblListing,      // dnsbl: a site of postscreen's that listed a client (dnsblog)
};

// Postfix's own problem reports ("warning: ...").
enum class Severity : std::uint8_t { kNone, kWarning, kError, kFatal, kPanic };

enum class ConnectFailure : std::uint8_t {
  kNone,
  kTimedOut,
  kRefused,
  kNoRoute,
  kLost,
  kTls,
  kOther
};

struct Event {
  Kind kind = Kind::kUnrecognised;
  Severity severity = Severity::kNone;  // besides any kind: a warning can be a SASL failure
  ConnectFailure connect_failure = ConnectFailure::kNone;
  std::string_view label;
  std::string_view stage, code, dsn;
  double delay = 0;
  std::array<double, 4> delays{};  // before queue manager, in it, connection set-up, transmission
  bool has_delays = false;
  std::uint64_t size = 0;
  std::uint64_t recipients = 0;
  // smtp and lmtp: what a failed connection attempt is known by. The text of
  // the failure, and for a recipient's deferral the queue ID it is of. The
  // queue ID also of smtpd's submission, qmgr's activation and a removal.
  std::string_view queue_id, failure;
  // smtpd and postscreen: the client address of a reject or a SASL failure,
  // and the user of an authenticated submission ("QID: client=...,
  // sasl_username=...").
  std::string_view client, sasl_username;
  // The submission names a SASL user, even one too odd for a label.
  bool authenticated = false;
  // A delivery's recipient, as its "to=<...>" gives it.
  std::string_view recipient;
  // The blocklist a reject or a listing names, as Postfix logs it (a DNS
  // name, perhaps with its "=filter").
  std::string_view dnsbl;
  // smtp: the level of an outbound TLS session (Verified, Trusted, Untrusted,
  // Anonymous).
  std::string_view tls_level;
};

struct SyslogLine {
  std::string_view program;  // "postfix/smtpd", without "[pid]"
  std::string_view pid;      // empty when the line has none
  std::string_view text;     // the message
};

// Reads the traditional form "Mmm dd hh:mm:ss[.frac] host prog[pid]: text"
// (RFC 3164, and Postfix's own maillog_file), the RFC 3339 form
// "yyyy-mm-ddThh:mm:ss[.frac](Z|+hh:mm) host prog[pid]: text" (each
// optionally after "<pri>"), and RFC 5424 "<pri>1 timestamp host prog pid
// msgid structured-data [BOM]text". False when the line has none of them.
bool SplitSyslogLine(std::string_view line, SyslogLine& out);

// The service a program name stands for when it is one of `names` or an
// instance of one ("postfix-out/smtp" for "postfix"): what follows the first
// slash ("smtp", "submission/smtpd"), or the whole name when there is none.
// Empty when the program is none of them.
std::string_view MatchProgram(std::string_view program, std::span<const std::string> names);

// The event of one message text of `service`; the daemon is the service's
// last path element ("submission/smtpd" is read as smtpd).
Event ParseMessage(std::string_view service, std::string_view text);

}  // namespace mailgauge::maillog
