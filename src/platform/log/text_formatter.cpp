/*
 * Appends a log entry as text to the caller's string, in one of two layouts. Format sorts the
 * fields by key, asks IsTerminal which layout applies, and writes either the coloured form or the
 * key=value form. In both, a field's typed value is first turned into a string by ValueText and
 * then quoted where needed by AppendTextValue. The terminal answer is settled on first use and
 * kept for the formatter's life.
 */
#include "platform/log/text_formatter.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "platform/text/text.h"

namespace platform::log {
namespace {

// One character outside the plain set is enough, so a space, '=' or a byte of a non-ASCII letter
// forces quotes. Empty text has no such character and is written bare, leaving nothing after the
// "key=".
bool NeedsQuoting(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    return !plain;
  });
}

void AppendQuoted(std::string_view s, std::string& out) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    // Unsigned, because plain char may be negative for bytes from 0x80 up, and the range tests
    // below would then misjudge them.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t n = platform::text::Utf8SequenceLength(s.substr(i));
      // Zero means no valid sequence starts here. Only this byte is escaped, for example 0xFF as
      // \xff, and the scan resumes at the very next byte.
      if (n == 0) {
        fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        // The remaining control bytes have no short escape. An ESC inside a value comes out as the
        // four characters \x1b, so it cannot recolour the terminal.
        if (c < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

struct ValueTextVisitor {
  std::string operator()(std::monostate) const { return "<nil>"; }
  std::string operator()(const std::string& s) const { return s; }
  std::string operator()(bool b) const { return b ? "true" : "false"; }
  std::string operator()(const platform::Error& e) const { return e.message(); }
  // Whole seconds since the epoch; the fraction is dropped, so 1500 ms gives "1".
  std::string operator()(Time t) const {
    return fmt::format(
        "{}", std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  }
  // Takes the alternatives not named above. Overload resolution prefers an equally good
  // non-template, which is why a bool prints as a word and not through this one.
  template <class Number>
  std::string operator()(Number n) const {
    return fmt::format("{}", n);
  }
};

std::string ValueText(const Value& value) { return std::visit(ValueTextVisitor{}, value); }

// ANSI foreground colours (31 red, 33 yellow, 36 cyan, 37 white), which Format places between
// "\x1b[" and "m".
std::string_view ColourFor(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal:
    case Level::kError:
      return "31";
    case Level::kWarn:
      return "33";
    case Level::kInfo:
      return "36";
    default:
      return "37";
  }
}

// Pads to `width` code points, as terminals count them.
void AppendPadded(std::string_view text, std::size_t width, std::string& out) {
  // UTF-8 continuation bytes have the bits 10xxxxxx and are not counted, so "é" (0xC3 0xA9) is one
  // point.
  std::size_t points = static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
  out.append(text);
  // Longer text is kept whole. The test also keeps the unsigned subtraction from wrapping: 10
  // points in a width of 44 add 34 spaces, 50 points add none.
  if (points < width) out.append(width - points, ' ');
}

}  // namespace

void AppendTextValue(std::string_view value, std::string& out) {
  if (NeedsQuoting(value)) {
    AppendQuoted(value, out);
  } else {
    out.append(value);
  }
}

bool TextFormatter::IsTerminal() {
  // An explicit option wins over isatty. Later calls reuse the stored answer, so redirecting
  // standard error afterwards does not change the layout.
  std::call_once(terminal_once_, [this] {
    terminal_ = options_.terminal.has_value() ? *options_.terminal : ::isatty(STDERR_FILENO) == 1;
  });
  return terminal_;
}

void TextFormatter::Format(const Entry& entry, std::string& out) {
  // Sorting pointers leaves the const entry untouched and copies no values. std::sort is not
  // stable, so fields with equal keys may come out in either order.
  std::vector<const Field*> fields;
  fields.reserve(entry.fields.size());
  for (const Field& f : entry.fields) fields.push_back(&f);
  std::sort(fields.begin(), fields.end(),
            [](const Field* a, const Field* b) { return a->key < b->key; });

  if (IsTerminal()) {
    std::string level(LevelName(entry.level));
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
    for (char& c : level) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Cuts longer names, such as "ERROR" to "ERRO"; shorter ones keep their length.
    level.resize(std::min<std::size_t>(level.size(), 4));
    fmt::format_to(std::back_inserter(out), "\x1b[{}m{}\x1b[0m", ColourFor(entry.level), level);
    if (!options_.disable_timestamp) {
      std::time_t t = std::chrono::system_clock::to_time_t(entry.time);
      std::tm tm{};
      localtime_r(&t, &tm);
      fmt::format_to(std::back_inserter(out), "[{:04}-{:02}-{:02}T{:02}:{:02}:{:02}]",
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec);
    }
    out += ' ';
    std::string_view message = entry.message;
    // A final newline would put the padding and the fields on the next line. Just one is removed.
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    AppendPadded(message, 44, out);
    out += ' ';
    for (const Field* f : fields) {
      fmt::format_to(std::back_inserter(out), " \x1b[{}m{}\x1b[0m=", ColourFor(entry.level),
                     f->key);
      AppendTextValue(ValueText(f->value), out);
    }
    out += '\n';
    return;
  }

  bool first = true;
  // Writes the separating space before each pair but the first, so the line starts cleanly even
  // when the timestamp is disabled.
  auto key = [&](std::string_view k) {
    if (!first) out += ' ';
    first = false;
    out.append(k);
    out += '=';
  };
  if (!options_.disable_timestamp) {
    std::time_t t = std::chrono::system_clock::to_time_t(entry.time);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S%z", &tm);
    key("time");
    // The stamp contains colons, which are outside the plain set, so it comes out quoted. The same
    // holds for the file:line pair below.
    AppendTextValue(stamp, out);
  }
  key("level");
  AppendTextValue(LevelName(entry.level), out);
  if (!entry.message.empty()) {
    key("msg");
    AppendTextValue(entry.message, out);
  }
  if (entry.caller) {
    key("file");
    AppendTextValue(fmt::format("{}:{}", entry.caller->file, entry.caller->line), out);
  }
  for (const Field* f : fields) {
    key(f->key);
    AppendTextValue(ValueText(f->value), out);
  }
  out += '\n';
}

}  // namespace platform::log
