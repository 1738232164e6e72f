#include "logformat/formatter.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <variant>

#include <fmt/format.h>

namespace mailgauge::logformat {
namespace {
namespace log = platform::log;

constexpr std::string_view kExtends = "%extends%";

// A point in time broken down in the local zone, nanoseconds kept.
struct LocalTime {
  std::tm tm{};
  std::int64_t nanos = 0;
};

LocalTime Local(log::Time time) {
  std::int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {  // floor, so times before 1970 keep a positive fraction
    frac += 1'000'000'000;
    --secs;
  }
  LocalTime local;
  std::time_t t = static_cast<std::time_t>(secs);
  localtime_r(&t, &local.tm);
  local.nanos = frac;
  return local;
}

// ".5", ".123456789", or nothing for a whole second.
std::string Fraction(std::int64_t nanos) {
  if (nanos == 0) return {};
  std::string digits = fmt::format(".{:09}", nanos);
  digits.erase(digits.find_last_not_of('0') + 1);
  return digits;
}

// "+08:00" with a colon, "+0800" without.
std::string Offset(long gmtoff, bool colon) {
  long minutes = std::labs(gmtoff) / 60;
  return fmt::format("{}{:02}{}{:02}", gmtoff < 0 ? '-' : '+', minutes / 60, colon ? ":" : "",
                     minutes % 60);
}

std::string Rfc3339(const LocalTime& t) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", t.tm.tm_year + 1900,
                     t.tm.tm_mon + 1, t.tm.tm_mday, t.tm.tm_hour, t.tm.tm_min, t.tm.tm_sec,
                     Fraction(t.nanos), t.tm.tm_gmtoff == 0 ? "Z" : Offset(t.tm.tm_gmtoff, true));
}

std::string Strftime(const std::tm& tm, const std::string& layout) {
  // The extra character tells an empty result from a buffer that is too small.
  std::string format = layout + '.';
  for (std::size_t size = 64;; size *= 2) {
    std::string buffer(size, '\0');
    std::size_t n = std::strftime(buffer.data(), buffer.size(), format.c_str(), &tm);
    if (n > 0) {
      buffer.resize(n - 1);
      return buffer;
    }
    if (size > 64 * 1024) return {};  // a layout that expands beyond reason
  }
}

// "2025-01-15 09:30:12.5 +0800 CST": the local zone, its offset and name.
std::string TimeValue(log::Time time) {
  LocalTime t = Local(time);
  std::string zone = t.tm.tm_zone != nullptr && *t.tm.tm_zone != '\0'
                         ? std::string(t.tm.tm_zone)
                         : Offset(t.tm.tm_gmtoff, false);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{} {} {}", t.tm.tm_year + 1900,
                     t.tm.tm_mon + 1, t.tm.tm_mday, t.tm.tm_hour, t.tm.tm_min, t.tm.tm_sec,
                     Fraction(t.nanos), Offset(t.tm.tm_gmtoff, false), zone);
}

// Appends the value's text and returns true for the types shown in a line.
bool AppendValue(const log::Value& value, std::string& out) {
  if (const auto* s = std::get_if<std::string>(&value)) {
    out += *s;
  } else if (const auto* b = std::get_if<bool>(&value)) {
    out += *b ? "true" : "false";
  } else if (const auto* i = std::get_if<int>(&value)) {
    out += std::to_string(*i);
  } else if (const auto* t = std::get_if<log::Time>(&value)) {
    out += TimeValue(*t);
  } else if (const auto* e = std::get_if<platform::Error>(&value)) {
    // The error's text: a line that reports a failure must say which.
    out += e->message();
  } else {
    return false;
  }
  return true;
}

bool ReplaceFirst(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = text.find(from);
  if (at == std::string::npos) return false;
  text.replace(at, from.size(), to);
  return true;
}

}  // namespace

void Formatter::Format(const log::Entry& entry, std::string& out) {
  std::string text = LogFormat.empty() ? std::string(kDefaultLogFormat) : LogFormat;

  if (text.find("%time%") != std::string::npos) {
    LocalTime local = Local(entry.time);
    ReplaceFirst(text, "%time%",
                 TimestampFormat.empty() ? Rfc3339(local) : Strftime(local.tm, TimestampFormat));
  }
  ReplaceFirst(text, "%message%", entry.message);

  std::string level(log::LevelName(entry.level));
  std::transform(level.begin(), level.end(), level.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  ReplaceFirst(text, "%levelname%", level);

  if (entry.caller) {
    ReplaceFirst(text, "%lineno%", std::to_string(entry.caller->line));
    ReplaceFirst(text, "%filename%", entry.caller->file);
  } else {
    ReplaceFirst(text, "[%filename%:%lineno%]", "");
  }

  // All fields go where the template's %extends% stood, so a key or value that
  // itself contains "%extends%" is written as it is rather than filled in.
  std::size_t at = text.find(kExtends);
  if (at != std::string::npos) {
    std::string fields;
    for (const log::Field& field : entry.fields) {
      std::size_t start = fields.size();
      fields += field.key;
      fields += '=';
      if (AppendValue(field.value, fields)) {
        fields += ' ';
      } else {
        fields.resize(start);
      }
    }
    text.replace(at, kExtends.size(), fields);
  }
  out += text;
}

}  // namespace mailgauge::logformat
