#include "maillog/handlers.h"

#include <array>
#include <utility>

#include "maillog/parser_scan.h"

namespace mailgauge::maillog::handlers {
namespace {

using namespace std::string_view_literals;
using scan::Eat;
using scan::EatQueueId;
using scan::Until;

bool StartsWithAny(std::string_view t, std::span<const std::string_view> prefixes) {
  for (std::string_view p : prefixes)
    if (t.starts_with(p)) return true;
  return false;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "550 " at the front.
bool IsReplyCode(std::string_view t) {
  return t.size() >= 4 && t[0] >= '2' && t[0] <= '5' && IsDigit(t[1]) && IsDigit(t[2]) &&
         t[3] == ' ';
}

// "5.1.1", whole.
bool IsDsn(std::string_view t) {
  if (t.size() < 5 || t[0] < '2' || t[0] > '5' || t[1] != '.') return false;
  int dots = 0;
  for (char c : t.substr(2)) {
    if (c == '.') {
      ++dots;
    } else if (!IsDigit(c)) {
      return false;
    }
  }
  return dots == 1 && t[2] != '.' && t.back() != '.' && t.find("..") == std::string_view::npos;
}

// An SMTP stage as smtpd names it: "RCPT", "END-OF-MESSAGE".
bool IsStage(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (!((c >= 'A' && c <= 'Z') || c == '-')) return false;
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

// What an outbound connection failed of, from a reason text.
// `connect_to`: also the "connect to host: error" form.
ConnectFailure ClassifyConnectFailure(std::string_view r, bool connect_to) {
  if (r.starts_with("connect to ")) {
    if (!connect_to) return ConnectFailure::kNone;
    std::size_t colon = r.rfind(": ");
    if (colon == std::string_view::npos) return ConnectFailure::kOther;
    std::string_view error = r.substr(colon + 2);
    if (error.starts_with("Connection timed out")) return ConnectFailure::kTimedOut;
    if (error.starts_with("Connection refused")) return ConnectFailure::kRefused;
    if (error.starts_with("No route to host") || error.starts_with("Network is unreachable"))
      return ConnectFailure::kNoRoute;
    return ConnectFailure::kOther;
  }
  if (r.starts_with("lost connection with ")) return ConnectFailure::kLost;
  if (r.starts_with("conversation with ") && r.find(" timed out ") != std::string_view::npos)
    return ConnectFailure::kTimedOut;
  static constexpr std::array kTls = {"SSL_connect error to "sv, "Cannot start TLS"sv,
                                      "TLS is required, but "sv, "TLS handshake failed"sv};
  if (StartsWithAny(r, kTls)) return ConnectFailure::kTls;
  return ConnectFailure::kNone;
}

// "to=<rcpt>, [orig_to=<...>, ]relay=..., [conn_use=N, ]delay=D,
// delays=a/b/c/d, dsn=X.Y.Z, status=word (reason)", after the queue ID.
bool ParseDelivery(std::string_view t, Event& e, std::string_view& reason) {
  if (!t.starts_with("to=<")) return false;
  std::size_t at = t.find(", delay=");
  if (at == std::string_view::npos) return false;
  t.remove_prefix(at + 8);
  if (!scan::ParseDecimal(Until(t, ','), e.delay)) return false;
  if (Eat(t, " delays=")) {
    std::string_view d = Until(t, ',');
    for (double& stage : e.delays)
      if (!scan::ParseDecimal(Until(d, '/'), stage)) return false;
    if (!d.empty()) return false;
    e.has_delays = true;
  }
  if (!Eat(t, " dsn=")) return false;
  e.dsn = Until(t, ',');
  if (!Eat(t, " status=")) return false;
  std::string_view status = Until(t, ' ');
  if (status.empty()) return false;
  e.label = status;
  reason = t;
  if (reason.starts_with('(') && reason.ends_with(')'))
    reason = reason.substr(1, reason.size() - 2);
  e.kind = Kind::kDelivery;
  return true;
}

// "STAGE from client: 550 5.1.1 text" or "STAGE: 550 5.1.1 text".
void ParseReject(std::string_view t, Event& e) {
  std::size_t n = 0;
  while (n < t.size() && t[n] != ' ' && t[n] != ':') ++n;
  std::string_view stage = t.substr(0, n);
  if (!IsStage(stage)) return;
  t.remove_prefix(n);
  if (Eat(t, " from ")) {
    Until(t, ' ');  // the client, "host[addr]:"
  } else if (!Eat(t, ": ")) {
    return;
  }
  e.kind = Kind::kSmtpdReject;
  e.stage = stage;
  if (IsReplyCode(t)) {
    e.code = t.substr(0, 3);
    t.remove_prefix(4);
  }
  std::size_t end = t.find_first_of(" ;");
  if (std::string_view dsn = t.substr(0, end); IsDsn(dsn)) e.dsn = dsn;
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
  if (std::size_t at = t.find(" TLS connection established from ");
      at != std::string_view::npos && at < 16) {
    t.remove_prefix(at);
    std::size_t colon = t.find(": ");
    if (colon == std::string_view::npos) return;
    t.remove_prefix(colon + 2);
    e.label = Until(t, ' ');
    if (!e.label.empty()) e.kind = Kind::kSmtpdTls;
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
  if (!EatQueueId(t)) return;
  if (t.starts_with("client=")) {
    e.kind = Kind::kRecognised;
    return;
  }
  std::string_view action = EatAction(t);
  if (action == "reject" || action == "milter-reject" || action == "proxy-reject") {
    ParseReject(t, e);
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
  static constexpr std::array kActions = {
      "reject"sv, "discard"sv,       "hold"sv,           "warning"sv,     "redirect"sv,
      "filter"sv, "replace"sv,       "prepend"sv,        "bcc"sv,         "info"sv,
      "strip"sv,  "milter-reject"sv, "milter-discard"sv, "milter-hold"sv, "milter-redirect"sv};
  std::string_view action = EatAction(t);
  for (std::string_view a : kActions) {
    if (action == a) {
      e.kind = Kind::kCleanupAction;
      e.label = a;
      return;
    }
  }
}

void Qmgr(std::string_view t, Event& e) {
  if (!EatQueueId(t)) return;
  if (t == "removed") {
    e.kind = Kind::kRemoved;
    return;
  }
  if (t.starts_with("from=<")) {
    if (t.ends_with(" (queue active)")) {
      std::size_t at = t.rfind(", size=");
      if (at == std::string_view::npos) return;
      t.remove_prefix(at + 7);
      if (!scan::ParseUint(Until(t, ','), e.size) || !Eat(t, " nrcpt=") ||
          !scan::ParseUint(Until(t, ' '), e.recipients))
        return;
      e.kind = Kind::kActivation;
    } else if (t.ends_with(", status=expired, returned to sender")) {
      e.kind = Kind::kExpired;
    }
    return;
  }
  if (t.starts_with("skipped, still being delivered")) {
    e.kind = Kind::kRecognised;
    return;
  }
  std::string_view reason;
  ParseDelivery(t, e, reason);
}

void Smtp(std::string_view t, Event& e) {
  std::string_view rest = t;
  if (!EatQueueId(rest)) {
    if (ConnectFailure f = ClassifyConnectFailure(t, true); f != ConnectFailure::kNone) {
      e.kind = Kind::kConnectFailure;
      e.connect_failure = f;
    } else if (std::size_t at = t.find(" TLS connection established to ");
               at != std::string_view::npos && at < 16) {
      e.kind = Kind::kRecognised;
    }
    return;
  }
  std::string_view reason;
  if (ParseDelivery(rest, e, reason)) {
    if (e.label != "sent") e.connect_failure = ClassifyConnectFailure(reason, false);
    return;
  }
  // A failure with one of several hosts, before the next is tried.
  if (ConnectFailure f = ClassifyConnectFailure(rest, false); f != ConnectFailure::kNone) {
    e.kind = Kind::kConnectFailure;
    e.connect_failure = f;
    return;
  }
  static constexpr std::array kInformational = {"host "sv, "enabling PIX workarounds"sv};
  if (StartsWithAny(rest, kInformational)) e.kind = Kind::kRecognised;
}

void Bounce(std::string_view t, Event& e) {
  if (EatQueueId(t) && t.find(" notification: ") != std::string_view::npos)
    e.kind = Kind::kBounceNotification;
}

void Postscreen(std::string_view t, Event& e) {
  static constexpr std::array kVerdicts = {"PASS NEW"sv,
                                           "PASS OLD"sv,
                                           "PREGREET"sv,
                                           "HANGUP"sv,
                                           "DNSBL"sv,
                                           "ALLOWLISTED"sv,
                                           "WHITELISTED"sv,
                                           "DENYLISTED"sv,
                                           "BLACKLISTED"sv,
                                           "ALLOWLIST VETO"sv,
                                           "WHITELIST VETO"sv,
                                           "COMMAND PIPELINING"sv,
                                           "NON-SMTP COMMAND"sv,
                                           "BARE NEWLINE"sv,
                                           "COMMAND TIME LIMIT"sv,
                                           "COMMAND COUNT LIMIT"sv,
                                           "COMMAND LENGTH LIMIT"sv,
                                           "DISCONNECT"sv};
  for (std::string_view v : kVerdicts) {
    if (t.size() > v.size() && t.starts_with(v) && t[v.size()] == ' ') {
      e.kind = Kind::kPostscreenAction;
      e.label = v;
      return;
    }
  }
  if (t.starts_with("NOQUEUE: reject: ")) {
    e.kind = Kind::kPostscreenAction;
    e.label = "reject";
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
  if (!EatQueueId(t)) return;
  if (t == "removed") {
    e.kind = Kind::kRemoved;
  } else if (t == "placed on hold" || t == "released from hold" || t == "requeued") {
    e.kind = Kind::kRecognised;
  }
}

void Dnsblog(std::string_view t, Event& e) {
  if (t.starts_with("addr ") && t.find(" listed by domain ") != std::string_view::npos)
    e.kind = Kind::kRecognised;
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

bool IsSaslFailure(std::string_view t) {
  std::size_t at = t.find(": SASL ");
  if (at == std::string_view::npos) return false;
  t.remove_prefix(at + 7);
  Until(t, ' ');  // the mechanism
  return t.starts_with("authentication failed");
}

void Delivery(std::string_view t, Event& e) {
  std::string_view reason;
  if (EatQueueId(t)) ParseDelivery(t, e, reason);
}

}  // namespace mailgauge::maillog::handlers
