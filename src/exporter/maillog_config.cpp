#include "exporter/maillog_config.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace mailgauge::exporter {
namespace {

std::string CheckAbsolute(std::string_view key, const std::string& path) {
  if (path.empty()) return {};
  if (path.find('\0') != std::string::npos) {
    return fmt::format("maillog: {} {:?} contains a NUL byte", key, path);
  }
  if (path.front() != '/')
    return fmt::format("maillog: {} {:?} is not an absolute path", key, path);
  return {};
}

// A syslog program name as Debian's and RHEL's daemons write it: no blank,
// no "[", ":" or "/", which end the name in a log line.
bool IsProgramName(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

std::string CheckSyslogNames(const std::vector<std::string>& names) {
  if (names.empty()) return "maillog: syslog_names is empty, so no line would be counted";
  for (auto it = names.begin(); it != names.end(); ++it) {
    if (!IsProgramName(*it)) {
      return fmt::format(
          "maillog: syslog name {:?} is not a program name (letters, digits, \"-\", \"_\", \".\")",
          *it);
    }
    if (std::find(names.begin(), it, *it) != it) {
      return fmt::format("maillog: syslog name {:?} is listed twice", *it);
    }
  }
  return {};
}

}  // namespace

platform::yaml::Record MailLogRecord(MailLogConfig& config) {
  platform::yaml::Record record("exporter.MailLogConfig");
  record.Strict()
      .Text("path", config.Path, [](const std::string& p) { return CheckAbsolute("path", p); })
      .Switch("journal", config.Journal)
      .Text("journal_directory", config.JournalDirectory,
            [](const std::string& p) { return CheckAbsolute("journal_directory", p); })
      .TextList("syslog_names", config.SyslogNames, CheckSyslogNames)
      .Switch("journal_check_writer", config.JournalCheckWriter);
  return record;
}

platform::Error CheckMailLog(MailLogConfig& config, std::string_view text) {
  std::string why;
  if (!config.Path.empty() && config.Journal) {
    why = "maillog: path and journal are both given; the mail log is read from one of the two";
  } else if (!config.JournalDirectory.empty() && !config.Journal) {
    why = "maillog: journal_directory is given without journal: true";
  } else if (config.Enabled() && config.SyslogNames.empty()) {
    why = "maillog: syslog_names is empty, so no line would be counted";
  }
  // The decoder keeps the keys it read before it refused one: decoded alone,
  // the section says whether any of it was refused (the decoder of the whole
  // file says why).
  MailLogConfig alone;
  platform::yaml::Record section("exporter.Config");
  section.Nested("maillog", MailLogRecord(alone));
  bool refused = static_cast<bool>(platform::yaml::Decode(text, section));
  if (why.empty() && !refused) return {};
  config = MailLogConfig{};
  return why.empty() ? platform::Error() : platform::Error(std::move(why));
}

}  // namespace mailgauge::exporter
