/*
 * Splits a syslog line into program, process ID and message, and turns a message into one event.
 * SplitSyslogLine comes first, MatchProgram maps its program to a service, and ParseMessage reads
 * the text for that service. The helpers cut what they recognise off the front of a view passed by
 * reference, so their order follows the layout of the line. A helper that fails may already have
 * consumed something, but the callers then refuse the whole line. Program, pid and text are views
 * into the caller's line and last only as long as it does.
 */
#include "maillog/parser.h"

#include "maillog/handlers.h"
#include "maillog/parser_scan.h"

namespace mailgauge::maillog {
namespace {

using scan::Eat;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// `pattern`: 'd' a digit, 'A' an upper-case letter, 'a' a lower-case one,
// ' ' a space or a digit (a day of month padded with a space), anything else
// itself.
bool Matches(std::string_view t, std::string_view pattern) {
  // Only the front of `t` is compared, so it may be longer than the pattern; the size check keeps
  // t[i] in range.
  if (t.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = t[i];
    switch (pattern[i]) {
      case 'd':
        if (!IsDigit(c)) return false;
        break;
      case 'A':
        if (c < 'A' || c > 'Z') return false;
        break;
      case 'a':
        if (c < 'a' || c > 'z') return false;
        break;
      case '_':
        if (c != ' ' && !IsDigit(c)) return false;
        break;
      default:
        if (c != pattern[i]) return false;
    }
  }
  return true;
}

void EatFraction(std::string_view& t) {
  // A fraction needs a digit after its dot. A lone "." stays in place and makes the next step
  // refuse the line.
  if (t.size() < 2 || t[0] != '.' || !IsDigit(t[1])) return;
  std::size_t n = 1;
  while (n < t.size() && IsDigit(t[n])) ++n;
  t.remove_prefix(n);
}

// "yyyy-mm-ddThh:mm:ss[.frac](Z|+hh:mm)".
bool EatRfc3339(std::string_view& t) {
  if (!Matches(t, "dddd-dd-ddTdd:dd:dd")) return false;
  t.remove_prefix(19);
  EatFraction(t);
  if (Eat(t, "Z")) return true;
  // An offset such as "+01:00" is a sign and five characters, hence the six removed. A stamp with
  // neither Z nor offset is refused.
  if (!t.empty() && (t[0] == '+' || t[0] == '-') && Matches(t.substr(1), "dd:dd")) {
    t.remove_prefix(6);
    return true;
  }
  return false;
}

bool EatTimestamp(std::string_view& t) {
  // In "Dec  5 13:51:32" the '_' takes the padding space, so the stamp has 15 characters for
  // one-digit and two-digit days alike.
  if (Matches(t, "Aaa _d dd:dd:dd")) {
    t.remove_prefix(15);
    EatFraction(t);
    return true;
  }
  return EatRfc3339(t);
}

// A header field of RFC 5424 and its space: anything but a space, or "-".
std::string_view EatHeaderField(std::string_view& t) {
  std::size_t end = t.find(' ');
  // A field that is empty or has no space after it consumes nothing and reads as empty, which
  // callers take as a malformed header.
  if (end == 0 || end == std::string_view::npos) return {};
  std::string_view field = t.substr(0, end);
  t.remove_prefix(end + 1);
  return field;
}

// RFC 5424 structured data: "-" or one or more "[id name="value" ...]", where
// a value may hold '\"', '\\' and '\]'.
bool EatStructuredData(std::string_view& t) {
  if (Eat(t, "-")) return true;
  if (!t.starts_with('[')) return false;
  while (t.starts_with('[')) {
    bool quoted = false;
    std::size_t i = 1;
    for (; i < t.size(); ++i) {
      char c = t[i];
      // In [x a="b\"]c"] the escaped quote must not close the value, or the ']' after it would end
      // the element early. A backslash at the very end pushes i past the size, hence the >= below.
      if (c == '\\' && quoted) {
        ++i;
      } else if (c == '"') {
        quoted = !quoted;
      } else if (c == ']' && !quoted) {
        break;
      }
    }
    if (i >= t.size()) return false;
    t.remove_prefix(i + 1);
  }
  return true;
}

// After "<pri>": "1 TIMESTAMP HOST APP-NAME PROCID MSGID SD [BOM]MSG".
bool SplitRfc5424(std::string_view line, SyslogLine& out) {
  if (!Eat(line, "1 ")) return false;
  if (!Eat(line, "-") && !EatRfc3339(line)) return false;
  if (!Eat(line, " ") || EatHeaderField(line).empty()) return false;  // the host
  std::string_view app = EatHeaderField(line);
  std::string_view pid = EatHeaderField(line);
  if (app.empty() || app == "-" || pid.empty() || EatHeaderField(line).empty())
    return false;  // the process and message IDs
  if (!EatStructuredData(line)) return false;
  // The message is optional: a line may end right after its structured data.
  if (!line.empty() && !Eat(line, " ")) return false;
  Eat(line, "\xEF\xBB\xBF");
  out.program = app;
  out.pid = pid == "-" ? std::string_view() : pid;
  out.text = line;
  return true;
}

Severity EatSeverity(std::string_view& t) {
  if (Eat(t, "warning: ")) return Severity::kWarning;
  if (Eat(t, "error: ")) return Severity::kError;
  if (Eat(t, "fatal: ")) return Severity::kFatal;
  if (Eat(t, "panic: ")) return Severity::kPanic;
  return Severity::kNone;
}

}  // namespace

bool SplitSyslogLine(std::string_view line, SyslogLine& out) {
  if (line.starts_with('<')) {
    // For "<22>" n stops at 3, the place of '>'. One to four digits are accepted, and their value
    // is dropped.
    std::size_t n = 1;
    while (n < line.size() && n < 5 && IsDigit(line[n])) ++n;
    if (n == 1 || n >= line.size() || line[n] != '>') return false;
    line.remove_prefix(n + 1);
    if (line.starts_with("1 ")) return SplitRfc5424(line, out);
  }
  if (!EatTimestamp(line) || !Eat(line, " ")) return false;
  std::size_t host_end = line.find(' ');
  if (host_end == 0 || host_end == std::string_view::npos) return false;
  line.remove_prefix(host_end + 1);
  // "prog[pid]: text" or "prog: text"; a program name has no space.
  std::size_t end = 0;
  while (end < line.size() && line[end] != '[' && line[end] != ':' && line[end] != ' ') ++end;
  if (end == 0 || end == line.size()) return false;
  out.program = line.substr(0, end);
  line.remove_prefix(end);
  out.pid = {};
  if (line[0] == '[') {
    std::size_t close = line.find(']');
    if (close == std::string_view::npos) return false;
    out.pid = line.substr(1, close - 1);
    line.remove_prefix(close + 1);
  }
  // A name that stopped at a space is refused here, with out.program already set: `out` means
  // something only when the result is true.
  if (!Eat(line, ":")) return false;
  Eat(line, " ");
  out.text = line;
  return true;
}

std::string_view MatchProgram(std::string_view program, std::span<const std::string> names) {
  std::size_t slash = program.find('/');
  std::string_view name = program.substr(0, slash);
  for (const std::string& want : names) {
    if (want.empty() || !name.starts_with(want)) continue;
    // With "postfix" wanted, "postfix-out" matches, while "postfixed" and a bare "postfix-" do
    // not.
    if (name.size() == want.size() || (name.size() > want.size() + 1 && name[want.size()] == '-')) {
      if (slash == std::string_view::npos) return program;
      std::string_view service = program.substr(slash + 1);
      // For "postfix/" the whole name is returned, because an empty result would mean no match.
      return service.empty() ? program : service;
    }
  }
  return {};
}

Event ParseMessage(std::string_view service, std::string_view text) {
  Event e;
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole service is the daemon.
  std::string_view daemon = service.substr(service.rfind('/') + 1);
  e.severity = EatSeverity(text);
  if (e.severity != Severity::kNone) {
    // A severity prefix settles the event here, without the daemon's handler. The client is kept
    // only for a SASL failure.
    e.kind = daemon == "smtpd" && handlers::IsSaslFailure(text, &e.client) ? Kind::kSaslFailure
                                                                           : Kind::kRecognised;
    if (e.kind != Kind::kSaslFailure) e.client = {};
    return e;
  }
  if (handlers::Handler handler = handlers::ForDaemon(daemon)) handler(text, e);
  // Any delivery agent: pipe, error, retry, discard and those of other names.
  if (e.kind == Kind::kUnrecognised) handlers::Delivery(text, e);
  return e;
}

}  // namespace mailgauge::maillog
