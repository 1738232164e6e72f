#include "maillog/handlers.h"

#include <algorithm>
#include <array>
#include <utility>

#include "maillog/fields.h"
#include "maillog/parser_scan.h"
#include "maillog/vocabulary.h"

namespace mailgauge::maillog::handlers {
namespace {

using namespace std::string_view_literals;
using scan::Eat;
using scan::EatQueueId;
using scan::IsHostChar;
using scan::Until;

bool StartsWithAny(std::string_view t, std::span<const std::string_view> prefixes) {
  for (std::string_view p : prefixes)
    if (t.starts_with(p)) return true;
  return false;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "550 " at the front: a reject's reply code.
bool IsReplyCode(std::string_view t) {
  return t.size() >= 4 && (t[0] == '4' || t[0] == '5') && IsDigit(t[1]) && IsDigit(t[2]) &&
         t[3] == ' ';
}

// "5.1.1", whole, as Postfix accepts one: class 2, 4 or 5, subject and detail
// of one to three digits.
bool IsDsn(std::string_view t) {
  if (t.size() < 5 || (t[0] != '2' && t[0] != '4' && t[0] != '5') || t[1] != '.') return false;
  t.remove_prefix(2);
  for (int part = 0; part < 2; ++part) {
    std::size_t n = 0;
    while (n < t.size() && IsDigit(t[n])) ++n;
    if (n == 0 || n > 3) return false;
    t.remove_prefix(n);
    if (part == 0 && !Eat(t, ".")) return false;
  }
  return t.empty();
}

bool IsAddrChar(char c) { return scan::IsAlnum(c) || c == ':' || c == '.'; }

// smtpd's client as it logs it, "host[addr]" ("unknown[192.0.2.1]"): Postfix
// logs a verified host name or "unknown", never what the client said.
bool EatClient(std::string_view& t, std::string_view* address = nullptr) {
  std::size_t n = 0;
  while (n < t.size() && IsHostChar(t[n])) ++n;
  if (n == 0 || n == t.size() || t[n] != '[') return false;
  std::size_t a = n + 1;
  while (a < t.size() && IsAddrChar(t[a])) ++a;
  if (a == n + 1 || a == t.size() || t[a] != ']') return false;
  if (address) *address = t.substr(n + 1, a - n - 1);
  t.remove_prefix(a + 1);
  return true;
}

// The word of a "<word>: " at the front, consumed with its ": ".
std::string_view EatAction(std::string_view& t) {
  std::size_t n = 0;
  while (n < t.size() && ((t[n] >= 'a' && t[n] <= 'z') || t[n] == '-' || t[n] == '_')) ++n;
  if (n == 0 || t.size() < n + 2 || t[n] != ':' || t[n + 1] != ' ') return {};
  std::string_view word = t.substr(0, n);
  t.remove_prefix(n + 2);
  return word;
}

// The longest delay believed, in seconds: ten years, far beyond any queue
// lifetime Postfix allows. A larger or non-finite figure makes the record
// unrecognised rather than swamp the delay sums.
constexpr double kMaxDelaySeconds = 10 * 365 * 86400.0;

bool ParseDelay(std::string_view s, double& out) {
  return scan::ParseDecimal(s, out) && out <= kMaxDelaySeconds;
}

// What an outbound connection attempt failed of, from the line smtp and lmtp
// write once per attempt (after the queue ID when there is one).
ConnectFailure ClassifyConnectFailure(std::string_view r) {
  if (Eat(r, "connect to ")) {
    std::size_t colon = r.rfind(": ");
    if (colon == std::string_view::npos) return ConnectFailure::kNone;
    std::string_view error = r.substr(colon + 2);
    if (error == "Connection timed out") return ConnectFailure::kTimedOut;
    if (error == "Connection refused") return ConnectFailure::kRefused;
    if (error == "No route to host" || error == "Network is unreachable")
      return ConnectFailure::kNoRoute;
    return ConnectFailure::kOther;
  }
  // "lost connection with host[addr] while ...", "conversation with host[addr]
  // timed out while ...": the host is Postfix's own (from DNS, validated).
  if (Eat(r, "lost connection with ")) {
    Until(r, ' ');
    return r.starts_with("while ") ? ConnectFailure::kLost : ConnectFailure::kNone;
  }
  if (Eat(r, "conversation with ")) {
    Until(r, ' ');
    return r.starts_with("timed out ") ? ConnectFailure::kTimedOut : ConnectFailure::kNone;
  }
  static constexpr std::array kTls = {"SSL_connect error to "sv, "Cannot start TLS: "sv,
                                      "TLS is required, but "sv, "TLS handshake failed"sv};
  if (StartsWithAny(r, kTls)) return ConnectFailure::kTls;
  return ConnectFailure::kNone;
}

// "to=<rcpt>, [orig_to=<...>, ]relay=..., [conn_use=N, ]delay=D,
// [delays=a/b/c/d, ]dsn=X.Y.Z, status=word (reason)", after the queue ID.
// The addresses come unquoted (info_log_address_format = internal, and a
// domain's quotes even in the external form) and the reason may be a remote
// reply, so either can hold text shaped like the fields. Only the fields
// from "relay=" on are Postfix's own: the record is read from there when
// exactly one place can start them, and is unrecognised when more than one
// can (a forgery, or a reply quoting one), never guessed.
bool ParseDelivery(std::string_view t, Event& out) {
  static constexpr std::string_view kRelay = ">, relay=", kOrigTo = ">, orig_to=<";
  if (!Eat(t, "to=<")) return false;
  std::size_t relay = t.find(kRelay);
  if (relay == std::string_view::npos || t.find(kRelay, relay + 1) != std::string_view::npos)
    return false;
  std::string_view addresses = t.substr(0, relay);
  std::size_t orig_to = addresses.find(kOrigTo);
  if (orig_to != std::string_view::npos &&
      addresses.find(kOrigTo, orig_to + 1) != std::string_view::npos)
    return false;
  Event e;  // `out` changes only when the whole record reads
  e.recipient = addresses.substr(0, orig_to);
  FieldReader r(t.substr(relay + 3));
  Field f;
  if (!r.Next(f) || f.key != "relay" || f.bracketed ||
      f.value.find('"') != std::string_view::npos || !r.Next(f))
    return false;
  std::uint64_t uses = 0;
  if (f.key == "conn_use" && (!scan::ParseUint(f.value, uses) || !r.Next(f))) return false;
  if (f.key != "delay" || !ParseDelay(f.value, e.delay) || !r.Next(f)) return false;
  if (f.key == "delays") {
    std::string_view d = f.value;
    for (double& stage : e.delays)
      if (!ParseDelay(Until(d, '/'), stage)) return false;
    if (!d.empty() || !r.Next(f)) return false;
    e.has_delays = true;
  }
  if (f.key != "dsn" || !IsDsn(f.value)) return false;
  e.dsn = RegisteredDsn(f.value);
  if (!r.Next(f) || f.key != "status" || !IsStatus(f.value)) return false;
  e.label = f.value;
  // The reason closes the line; only its start, which is Postfix's own, is
  // ever read.
  std::string_view rest = r.rest();
  if (!r.ok() || !rest.starts_with(" (") || !rest.ends_with(')')) return false;
  e.failure = rest.substr(2, rest.size() - 3);
  e.kind = Kind::kDelivery;
  out = e;
  return true;
}

// A run of `is` at the front of `t`, consumed.
std::string_view EatWhile(std::string_view& t, bool (*is)(char)) {
  std::size_t n = 0;
  while (n < t.size() && is(t[n])) ++n;
  std::string_view run = t.substr(0, n);
  t.remove_prefix(n);
  return run;
}

constexpr std::string_view kBlockedUsing = "] blocked using ";

// "LIST" alone or before "; " (the DNSBL's reason, smtpd's envelope).
std::string_view ListThenEnd(std::string_view t) {
  std::string_view list = EatWhile(t, IsHostChar);
  return !list.empty() && (t.empty() || t.starts_with("; ")) ? list : std::string_view();
}

// What smtpd's rbl_class and postscreen say was listed. An address, a name
// from DNS or a HELO name Postfix looked up: a valid DNS name.
constexpr std::array kSmtpdNameClasses = {"Client host"sv, "Unverified Client host"sv,
                                          "Helo command"sv};
constexpr std::array kPostscreenClasses = {"client"sv};
// An envelope address, whose local part is the client's.
constexpr std::array kAddressClasses = {"Sender address"sv, "Recipient address"sv};

// The list of a blocklist reject's reply, after its codes, as Postfix's
// default_rbl_reply (smtpd) and postscreen write it: "Service unavailable;
// CLASS [WHAT] blocked using LIST[; ...]". A name's list is the one after
// it. An address's local part can quote the reply, and the envelope after
// it holds the address again: its list is read only when exactly one place
// can be its end ("@domain] blocked using LIST"), so a client can hide the
// list of its reject, never pick one. Another reply (rbl_reply_maps) names
// no list.
std::string_view BlockedUsing(std::string_view t, bool postscreen) {
  if (!Eat(t, "Service unavailable; ")) return {};
  auto eat_class = [&](std::span<const std::string_view> classes) {
    for (std::string_view c : classes)
      if (t.starts_with(c) && t.substr(c.size()).starts_with(" [")) {
        t.remove_prefix(c.size() + 2);
        return true;
      }
    return false;
  };
  if (eat_class(postscreen ? std::span<const std::string_view>(kPostscreenClasses)
                           : std::span<const std::string_view>(kSmtpdNameClasses))) {
    if (EatWhile(t, [](char c) { return IsHostChar(c) || c == ':'; }).empty() ||
        !Eat(t, kBlockedUsing))
      return {};
    return ListThenEnd(t);
  }
  if (postscreen || !eat_class(kAddressClasses)) return {};
  std::string_view list;
  int places = 0;
  for (std::size_t at = t.find(kBlockedUsing); at != std::string_view::npos;
       at = t.find(kBlockedUsing, at + 1)) {
    std::size_t domain = at;
    while (domain > 0 && IsHostChar(t[domain - 1])) --domain;
    if (domain == at || (domain > 0 && t[domain - 1] != '@')) continue;
    if (std::string_view l = ListThenEnd(t.substr(at + kBlockedUsing.size())); !l.empty()) {
      list = l;
      ++places;
    }
  }
  return places == 1 ? list : std::string_view();
}

// "CODE [DSN ]text" after a reject's client: the list a blocklist reject
// names.
std::string_view RejectList(std::string_view t, bool postscreen) {
  if (!IsReplyCode(t)) return {};
  t.remove_prefix(4);
  if (std::size_t blank = t.find(' '); blank != std::string_view::npos && IsDsn(t.substr(0, blank)))
    t.remove_prefix(blank + 1);
  return BlockedUsing(t, postscreen);
}

// "STAGE from client: 550 5.1.1 text" or "STAGE: 550 5.1.1 text". `own`:
// smtpd's own reject, whose reply may name a blocklist (a milter's or a
// proxy filter's may say anything).
void ParseReject(std::string_view t, Event& e, bool own) {
  std::size_t n = 0;
  while (n < t.size() && t[n] != ' ' && t[n] != ':') ++n;
  std::string_view stage = t.substr(0, n);
  if (!IsStage(stage)) return;
  t.remove_prefix(n);
  std::string_view client;
  if (Eat(t, " from ")) {
    if (!EatClient(t, &client) || !Eat(t, ": ")) return;
  } else if (!Eat(t, ": ")) {
    return;
  }
  e.kind = Kind::kSmtpdReject;
  e.stage = stage;
  e.client = client;
  if (own) e.dnsbl = RejectList(t, false);
  if (IsReplyCode(t)) {
    e.code = t.substr(0, 3);
    t.remove_prefix(4);
  }
  std::size_t end = t.find_first_of(" ;");
  if (std::string_view dsn = t.substr(0, end); IsDsn(dsn)) e.dsn = RegisteredDsn(dsn);
}

// "Anonymous ", "Untrusted ", "Trusted " or "Verified ": how far a TLS peer
// was authenticated.
// Postfix's TLS levels, consumed with their blank; empty when none starts `t`.
std::string_view EatTlsLevel(std::string_view& t) {
  for (std::string_view level : TlsLevels()) {
    if (t.starts_with(level) && t.substr(level.size()).starts_with(' ')) {
      t.remove_prefix(level.size() + 1);
      return level;
    }
  }
  return {};
}

void Smtpd(std::string_view t, Event& e) {
  if (t.starts_with("connect from ")) {
    e.kind = Kind::kSmtpdConnect;
    return;
  }
  if (t.starts_with("lost connection after ")) {
    e.kind = Kind::kSmtpdLostConnection;
    return;
  }
  if (!EatTlsLevel(t).empty()) {
    if (!Eat(t, "TLS connection established from ") || !EatClient(t) || !Eat(t, ": ")) return;
    std::string_view protocol = Until(t, ' ');
    if (IsTlsProtocol(protocol) && t.starts_with("with cipher ")) {
      e.kind = Kind::kSmtpdTls;
      e.label = protocol;
    }
    return;
  }
  static constexpr std::array kInformational = {
      "disconnect from "sv,          "timeout after "sv,
      "too many errors after "sv,    "improper command pipelining after "sv,
      "SSL_accept error from "sv,    "setting up TLS connection from "sv,
      "discarding EHLO keywords: "sv};
  if (StartsWithAny(t, kInformational)) {
    e.kind = Kind::kRecognised;
    return;
  }
  std::string_view queue_id;
  if (!EatQueueId(t, &queue_id)) return;
  if (t.starts_with("client=")) {
    e.kind = Kind::kRecognised;
    e.queue_id = queue_id;
    // "client=host[addr][, orig_queue_id=Q, orig_client=host[addr]][,
    // sasl_method=M, sasl_username=U[, sasl_sender=S]]". The account name U
    // is written as it is, blanks, commas and quotes included, and the
    // client's MAIL FROM AUTH= parameter S follows it: the name runs to the
    // first ", sasl_sender=", whatever S holds.
    static constexpr std::string_view kUser = ", sasl_username=", kSender = ", sasl_sender=";
    FieldReader r(t);
    Field f;
    while (r.Next(f) && f.key != "sasl_method") {
    }
    std::string_view rest = r.rest();
    if (f.key == "sasl_method" && Eat(rest, kUser)) {
      e.authenticated = true;
      e.sasl_username = rest.substr(0, rest.find(kSender));
    }
    return;
  }
  std::string_view action = EatAction(t);
  if (action == "reject" || action == "milter-reject" || action == "proxy-reject") {
    ParseReject(t, e, action == "reject");
    return;
  }
  static constexpr std::array kActions = {"reject_warning"sv, "discard"sv,        "hold"sv,
                                          "filter"sv,         "redirect"sv,       "warn"sv,
                                          "milter-discard"sv, "milter-hold"sv,    "proxy-accept"sv,
                                          "info"sv,           "milter-redirect"sv};
  for (std::string_view a : kActions)
    if (action == a) e.kind = Kind::kRecognised;
}

void Cleanup(std::string_view t, Event& e) {
  if (!EatQueueId(t)) return;
  if (t.starts_with("message-id=")) {
    e.kind = Kind::kReceived;
    return;
  }
  if (t.starts_with("resent-message-id=")) {
    e.kind = Kind::kRecognised;
    return;
  }
  // Header and body checks, and milters.
  std::string_view action = EatAction(t);
  for (std::string_view a : CleanupActions()) {
    if (action == a) {
      e.kind = Kind::kCleanupAction;
      e.label = a;
      return;
    }
  }
}

void Qmgr(std::string_view t, Event& e) {
  std::string_view queue_id;
  if (!EatQueueId(t, &queue_id)) return;
  if (t == "removed") {
    e.kind = Kind::kRemoved;
    e.queue_id = queue_id;
    return;
  }
  if (t.starts_with("from=<")) {
    // "from=<s>, size=N, nrcpt=N (queue active)" or
    // "from=<s>, status=expired, returned to sender".
    FieldReader r(t);
    Field f;
    if (!r.Next(f) || !f.bracketed || !r.Next(f)) return;
    if (f.key == "size") {
      std::uint64_t size = 0, recipients = 0;
      if (!scan::ParseUint(f.value, size) || !r.Next(f) || f.key != "nrcpt" ||
          !scan::ParseUint(f.value, recipients) || r.Next(f) || r.rest() != " (queue active)")
        return;
      e.kind = Kind::kActivation;
      e.queue_id = queue_id;
      e.size = size;
      e.recipients = recipients;
    } else if (f.key == "status" && f.value == "expired" && !r.Next(f) &&
               r.rest() == ", returned to sender") {
      e.kind = Kind::kExpired;
    }
    return;
  }
  if (t.starts_with("skipped, still being delivered")) {
    e.kind = Kind::kRecognised;
    return;
  }
  ParseDelivery(t, e);
}

// smtp and lmtp. A failed connection attempt is reported on a line of its
// own, or only in the deferral of each recipient it was for (a lost
// connection, a timeout); the counters tell attempts apart (counters.cpp).
void Smtp(std::string_view t, Event& e) {
  std::string_view rest = t, queue_id;
  if (!EatQueueId(rest, &queue_id)) {
    if (ConnectFailure f = ClassifyConnectFailure(t); f != ConnectFailure::kNone) {
      e.kind = Kind::kConnectFailure;
      e.connect_failure = f;
      e.failure = t;
    } else if (std::string_view level = EatTlsLevel(t);
               !level.empty() && t.starts_with("TLS connection established to ")) {
      e.kind = Kind::kRecognised;
      e.tls_level = level;
    }
    return;
  }
  if (ParseDelivery(rest, e)) {
    e.queue_id = queue_id;
    if (e.label != "sent") e.connect_failure = ClassifyConnectFailure(e.failure);
    return;
  }
  // A failure with one of several hosts, before the next is tried.
  if (ConnectFailure f = ClassifyConnectFailure(rest); f != ConnectFailure::kNone) {
    e.kind = Kind::kConnectFailure;
    e.connect_failure = f;
    e.failure = rest;
    return;
  }
  static constexpr std::array kInformational = {"host "sv, "enabling PIX workarounds"sv};
  if (StartsWithAny(rest, kInformational)) e.kind = Kind::kRecognised;
}

void Bounce(std::string_view t, Event& e) {
  if (EatQueueId(t) && t.find(" notification: ") != std::string_view::npos)
    e.kind = Kind::kBounceNotification;
}

// The address of postscreen's "STAGE from [addr]:port: ...", or empty: the
// address is postscreen's own; the rest, left in `t`, may be the client's
// text.
std::string_view PostscreenRejectClient(std::string_view& t) {
  std::size_t n = 0;
  while (n < t.size() && t[n] != ' ') ++n;
  if (!IsStage(t.substr(0, n))) return {};
  t.remove_prefix(n);
  if (!Eat(t, " from [")) return {};
  std::size_t a = 0;
  while (a < t.size() && IsAddrChar(t[a])) ++a;
  std::string_view address = t.substr(0, a);
  t.remove_prefix(a);
  if (a == 0 || !Eat(t, "]:")) return {};
  std::size_t port = 0;
  while (port < t.size() && port < 6 && IsDigit(t[port])) ++port;
  if (port == 0 || port > 5 || !t.substr(port).starts_with(": ")) return {};
  t.remove_prefix(port + 2);
  return address;
}

void Postscreen(std::string_view t, Event& e) {
  for (std::string_view v : PostscreenVerdicts()) {
    if (t.size() > v.size() && t.starts_with(v) && t[v.size()] == ' ') {
      e.kind = Kind::kPostscreenAction;
      e.label = v;
      return;
    }
  }
  if (Eat(t, "NOQUEUE: reject: ")) {
    e.kind = Kind::kPostscreenAction;
    e.label = "reject";
    e.client = PostscreenRejectClient(t);
    if (!e.client.empty()) e.dnsbl = RejectList(t, true);
    return;
  }
  static constexpr std::array kInformational = {"CONNECT from "sv, "cache "sv,
                                                "NOQUEUE: reject_warning: "sv};
  if (StartsWithAny(t, kInformational)) e.kind = Kind::kRecognised;
}

void Pickup(std::string_view t, Event& e) {
  if (EatQueueId(t) && t.starts_with("uid=")) e.kind = Kind::kRecognised;
}

void Master(std::string_view t, Event& e) {
  static constexpr std::array kTexts = {"daemon started"sv, "reload -- "sv,
                                        "terminating on signal "sv};
  if (StartsWithAny(t, kTexts)) e.kind = Kind::kRecognised;
}

void PostfixScript(std::string_view t, Event& e) {
  static constexpr std::array kTexts = {
      "starting the Postfix mail system"sv, "stopping the Postfix mail system"sv,
      "refreshing the Postfix mail system"sv, "waiting for the Postfix mail system to terminate"sv,
      "the Postfix mail system is "sv};
  if (StartsWithAny(t, kTexts)) e.kind = Kind::kRecognised;
}

void Statistics(std::string_view t, Event& e) {
  if (t.starts_with("statistics: ")) e.kind = Kind::kRecognised;
}

void Postsuper(std::string_view t, Event& e) {
  static constexpr std::array kTotals = {"Deleted: "sv, "Placed on hold: "sv,
                                         "Released from hold: "sv, "Requeued: "sv};
  if (StartsWithAny(t, kTotals)) {
    e.kind = Kind::kRecognised;
    return;
  }
  std::string_view queue_id;
  if (!EatQueueId(t, &queue_id)) return;
  if (t == "removed") {
    e.kind = Kind::kRemoved;
    e.queue_id = queue_id;
  } else if (t == "placed on hold" || t == "released from hold" || t == "requeued") {
    e.kind = Kind::kRecognised;
  }
}

// "addr ADDR listed by domain LIST as RESULT": every word Postfix's own (the
// address postscreen asks about, its site without any filter, the site's A
// record).
void Dnsblog(std::string_view t, Event& e) {
  if (!t.starts_with("addr ") || t.find(" listed by domain ") == std::string_view::npos) return;
  e.kind = Kind::kRecognised;
  t.remove_prefix(5);
  if (EatWhile(t, IsAddrChar).empty() || !Eat(t, " listed by domain ")) return;
  std::string_view list = EatWhile(t, IsHostChar);
  if (list.empty() || !Eat(t, " as ") || t.empty() || !std::all_of(t.begin(), t.end(), IsAddrChar))
    return;
  e.kind = Kind::kDnsblListing;
  e.dnsbl = list;
}

void Tlsproxy(std::string_view t, Event& e) {
  static constexpr std::array kTexts = {"CONNECT from "sv, "DISCONNECT "sv};
  if (StartsWithAny(t, kTexts)) e.kind = Kind::kRecognised;
}

constexpr std::array<std::pair<std::string_view, Handler>, 18> kHandlers = {{
    {"smtpd", &Smtpd},
    {"cleanup", &Cleanup},
    {"qmgr", &Qmgr},
    {"nqmgr", &Qmgr},
    {"smtp", &Smtp},
    {"lmtp", &Smtp},
    {"bounce", &Bounce},
    {"postscreen", &Postscreen},
    {"pickup", &Pickup},
    {"master", &Master},
    {"postfix-script", &PostfixScript},
    {"anvil", &Statistics},
    {"scache", &Statistics},
    {"postsuper", &Postsuper},
    {"dnsblog", &Dnsblog},
    {"tlsproxy", &Tlsproxy},
    {"local", &Delivery},
    {"virtual", &Delivery},
}};

}  // namespace

Handler ForDaemon(std::string_view daemon) {
  for (const auto& [name, handler] : kHandlers)
    if (name == daemon) return handler;
  return nullptr;
}

bool IsSaslFailure(std::string_view t, std::string_view* client) {
  if (!EatClient(t, client) || !Eat(t, ": SASL ")) return false;
  std::size_t n = 0;
  while (n < t.size() && (scan::IsAlnum(t[n]) || t[n] == '-' || t[n] == '_')) ++n;
  t.remove_prefix(n);
  return n > 0 && t.starts_with(" authentication failed");
}

void Delivery(std::string_view t, Event& e) {
  if (EatQueueId(t)) ParseDelivery(t, e);
}

}  // namespace mailgauge::maillog::handlers
