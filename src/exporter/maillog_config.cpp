/*
 * Binds the mail log keys to a config object, each with its own check, and then judges the keys
 * against one another. A check accepts a value with an empty string and refuses it with the
 * message to show. The record must be decoded before CheckMailLog runs, since that reads the
 * filled config and decodes the same text again into a scratch object. After a refusal of either
 * kind CheckMailLog leaves a default config.
 */
#include "exporter/maillog_config.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/units/duration.h"
#include "utils/file.h"

namespace mailgauge::exporter {
namespace {

std::string CheckAbsolute(std::string_view key, const std::string& path) {
  if (path.empty()) return {};
  // A C path ends at its first NUL, so "/var/log\0x" would pass the test below and then name
  // "/var/log".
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
  // all_of is true for an empty range, so the empty name needs its own test. Spelled-out ASCII
  // ranges keep the answer independent of the locale.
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
    // The search stops short of `it`, so it returns `it` unless an earlier entry is equal. With a,
    // b, a the third step finds the first entry and the list is refused.
    if (std::find(names.begin(), it, *it) != it) {
      return fmt::format("maillog: syslog name {:?} is listed twice", *it);
    }
  }
  return {};
}

std::string CheckTopSize(std::int64_t size) {
  if (size >= 1 && size <= kMaxTopSize) return {};
  return fmt::format("maillog: top: size {} is out of range (1 to {})", size, kMaxTopSize);
}

// Read at start-up so that a key the daemon cannot use stops it there.
std::string CheckKeyFile(const std::string& path) {
  if (path.empty()) return {};
  platform::Result<std::string> key = utils::ReadFile(path);
  if (!key.ok()) {
    return fmt::format("maillog: top: pseudonymise: {}", key.error().message());
  }
  if (key.value().empty()) {
    return fmt::format("maillog: top: pseudonymise: key file {:?} is empty", path);
  }
  // Counted without the final newline: the command named below writes 64 hex digits and a newline,
  // which counts as 64. A file holding just a newline gets past the empty test above, but its key
  // has 0 bytes and is refused here.
  if (std::size_t n = PseudonymKey(key.value()).size(); n < kMinPseudonymKeyBytes) {
    return fmt::format(
        "maillog: top: pseudonymise: key file {:?} holds a key of {} bytes; at least {} are "
        "needed (openssl rand -hex 32 > key)",
        path, n, kMinPseudonymKeyBytes);
  }
  return {};
}

platform::yaml::Record TopRecord(MailLogTopConfig& top) {
  platform::yaml::Record record("exporter.MailLogTopConfig");
  record.Strict()
      .Given(top.Enabled)
      .Duration("window", top.Window)
      .Integer("size", top.Size, CheckTopSize)
      .Switch("sasl_users", top.SaslUsers)
      .Switch("clients", top.Clients)
      .Switch("destinations", top.Destinations)
      .Text("pseudonymise", top.Pseudonymise, CheckKeyFile);
  return record;
}

}  // namespace

// Drops one newline at most, so "k\n\n" keeps its first. The result points into the caller's
// bytes, which must outlive it.
std::string_view PseudonymKey(std::string_view file_bytes) {
  if (file_bytes.ends_with('\n')) file_bytes.remove_suffix(1);
  return file_bytes;
}

// Decoding writes through the record into `config`, which must therefore live until the decode is
// done.
platform::yaml::Record MailLogRecord(MailLogConfig& config) {
  platform::yaml::Record record("exporter.MailLogConfig");
  record.Strict()
      .Text("path", config.Path, [](const std::string& p) { return CheckAbsolute("path", p); })
      .Switch("journal", config.Journal)
      .Text("journal_directory", config.JournalDirectory,
            [](const std::string& p) { return CheckAbsolute("journal_directory", p); })
      .TextList("syslog_names", config.SyslogNames, CheckSyslogNames)
      .Switch("journal_check_writer", config.JournalCheckWriter)
      .Nested("top", TopRecord(config.Top));
  return record;
}

platform::Error CheckMailLog(MailLogConfig& config, std::string_view text) {
  // A null `maillog:` or `top:` zeroes every key of it (the checks refuse a
  // zero size given as such): not given, or given with no key, is the defaults.
  MailLogTopConfig zeroed{.Enabled = true,
                          .Window = {},
                          .Size = 0,
                          .SaslUsers = false,
                          .Clients = false,
                          .Destinations = false,
                          .Pseudonymise = {}};
  if (!config.Top.Enabled || config.Top == zeroed) {
    // Kept across the reset, so a bare `top:` stays on with default values. The reset has to
    // precede the window test below, which would otherwise see a window of 0.
    bool enabled = config.Top.Enabled;
    config.Top = MailLogTopConfig{};
    config.Top.Enabled = enabled;
  }
  std::string why;
  if (!config.Path.empty() && config.Journal) {
    why = "maillog: path and journal are both given; the mail log is read from one of the two";
  } else if (!config.JournalDirectory.empty() && !config.Journal) {
    why = "maillog: journal_directory is given without journal: true";
  } else if (config.Enabled() && config.SyslogNames.empty()) {
    why = "maillog: syslog_names is empty, so no line would be counted";
  } else if (config.Top.Enabled && !config.Enabled()) {
    why = "maillog: top is given without path or journal";
  } else if (config.Top.Enabled &&
             (config.Top.Window < kMinTopWindow || config.Top.Window > kMaxTopWindow)) {
    why = fmt::format("maillog: top: window {} is out of range (1m to 24h)",
                      platform::units::FormatDuration(config.Top.Window));
  }
  // The decoder keeps the keys it read before it refused one: decoded alone,
  // the section says whether any of it was refused (the decoder of the whole
  // file says why).
  MailLogConfig alone;
  platform::yaml::Record section("exporter.Config");
  section.Nested("maillog", MailLogRecord(alone));
  bool refused = static_cast<bool>(platform::yaml::Decode(text, section));
  // Success does not mean the config was kept: for `size: 0` under `top` the decoder refuses the
  // section, `why` stays empty, and the caller gets the defaults with an empty error.
  if (why.empty() && !refused) return {};
  config = MailLogConfig{};
  return why.empty() ? platform::Error() : platform::Error(std::move(why));
}

}  // namespace mailgauge::exporter
