/*
 * Holds the fixed word lists that mail-log labels may be drawn from and tests words against them.
 * The word tests compare with a table, and the list functions give out views of these same tables,
 * so a word added to a table shows in both. Status codes are instead checked by number against the
 * highest detail of their subject, and an unregistered one is folded into its class, which bounds
 * the number of label values.
 */
#include "maillog/vocabulary.h"

#include <array>
#include <span>

namespace mailgauge::maillog {
namespace {

using namespace std::string_view_literals;

// SOFTBOUNCE with soft_bounce=yes; deliverable and undeliverable from address
// verification.
constexpr std::array kStatuses = {"sent"sv,        "deferred"sv,      "bounced"sv,   "expired"sv,
                                  "deliverable"sv, "undeliverable"sv, "SOFTBOUNCE"sv};

constexpr std::array kStages = {
    "CONNECT"sv, "HELO"sv, "EHLO"sv,           "STARTTLS"sv, "AUTH"sv, "MAIL"sv,    "RCPT"sv,
    "DATA"sv,    "BDAT"sv, "END-OF-MESSAGE"sv, "VRFY"sv,     "ETRN"sv, "XCLIENT"sv, "XFORWARD"sv};

constexpr std::array kTlsProtocols = {"SSLv2"sv,   "SSLv3"sv,   "TLSv1"sv,
                                      "TLSv1.1"sv, "TLSv1.2"sv, "TLSv1.3"sv};

constexpr std::array kTlsLevels = {"Anonymous"sv, "Untrusted"sv, "Trusted"sv, "Verified"sv};

constexpr std::array kCleanupActions = {
    "reject"sv, "discard"sv,       "hold"sv,           "warning"sv,     "redirect"sv,
    "filter"sv, "replace"sv,       "prepend"sv,        "bcc"sv,         "info"sv,
    "strip"sv,  "milter-reject"sv, "milter-discard"sv, "milter-hold"sv, "milter-redirect"sv};

// Old and new spellings stand side by side, such as WHITELISTED and ALLOWLISTED, since Postfix's
// respectful_logging setting decides which one is logged.
constexpr std::array kPostscreenVerdicts = {"PASS NEW"sv,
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

// The highest registered detail of each subject X.0 to X.7: X.0.0; X.1.0-10
// (addressing; X.1.10 null MX, RFC 7505); X.2.0-4 (mailbox); X.3.0-6 (mail
// system; X.3.6 priority changed, RFC 6710); X.4.0-7 (network and routing);
// X.5.0-6 (protocol); X.6.0-10 (content, with RFC 6531's); X.7.0-30 (security and policy,
// with RFC 7372's DKIM, SPF and reverse-DNS codes, X.7.29 ARC and X.7.30
// REQUIRETLS).
constexpr std::array<int, 8> kMaxDetail = {0, 10, 4, 6, 7, 6, 10, 30};

// Literals with static storage, so a view of them can be returned from RegisteredDsn without an
// owner.
constexpr std::array kFolded = {"2.x.x"sv, "4.x.x"sv, "5.x.x"sv};

// Compares whole words and respects case: "Sent" is not "sent".
bool OneOf(std::string_view t, std::span<const std::string_view> words) {
  for (std::string_view w : words)
    if (t == w) return true;
  return false;
}

// A number of one or two digits without a leading zero ("0" itself allowed).
int SmallNumber(std::string_view s) {
  // Refusing a leading zero keeps one spelling per code; otherwise "5.01.1" and "5.1.1" would be
  // two label values. Two digits at most also keep n at 99 or below.
  if (s.empty() || s.size() > 2 || (s.size() == 2 && s[0] == '0')) return -1;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

bool IsStatus(std::string_view word) { return OneOf(word, kStatuses); }
// The span refers to a constant of static storage, so callers may keep it.
std::span<const std::string_view> Statuses() { return kStatuses; }
bool IsStage(std::string_view word) { return OneOf(word, kStages); }
std::span<const std::string_view> RejectStages() { return kStages; }
bool IsTlsProtocol(std::string_view word) { return OneOf(word, kTlsProtocols); }
std::span<const std::string_view> TlsProtocols() { return kTlsProtocols; }
std::span<const std::string_view> TlsLevels() { return kTlsLevels; }
std::span<const std::string_view> CleanupActions() { return kCleanupActions; }
std::span<const std::string_view> PostscreenVerdicts() { return kPostscreenVerdicts; }

std::string_view RegisteredDsn(std::string_view dsn) {
  // Relies on the caller having checked the class: whatever does not start with 2 or 4 is folded
  // as 5.
  std::string_view folded = dsn.starts_with('2')   ? kFolded[0]
                            : dsn.starts_with('4') ? kFolded[1]
                                                   : kFolded[2];
  // The search starts behind "C.", so it finds the second dot. For "5.7.26" that is position 3,
  // giving subject 7 and detail 26, which is within 30 and kept; "4.2.9" exceeds subject 2's limit
  // of 4 and becomes "4.x.x".
  std::size_t dot = dsn.find('.', 2);
  if (dot == std::string_view::npos) return folded;
  int subject = SmallNumber(dsn.substr(2, dot - 2));
  int detail = SmallNumber(dsn.substr(dot + 1));
  // The subject's range is tested before it indexes kMaxDetail; -1 from SmallNumber must not reach
  // the table.
  if (subject < 0 || subject >= static_cast<int>(kMaxDetail.size()) || detail < 0 ||
      detail > kMaxDetail[subject])
    return folded;
  // Still a view of the caller's text, valid only as long as that is.
  return dsn;
}

}  // namespace mailgauge::maillog
