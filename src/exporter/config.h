// The common configuration (log settings, listen address, port, metrics
// path), the configuration-file flag, and the two reads of that file.
//
//   exporter::DeclareFlags(platform::flags::CommandLine());
//   ... parse ...
//   exporter::Config config = exporter::DefaultConfig();
//   exporter::LoadConfig(config);                       // never fails
//   exporter::Unpack(config::SettingsRecord(settings)); // after the log switch
//
// Not thread-safe: everything here runs on the entry thread during set-up.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logger/config.h"
#include "platform/error/error.h"
#include "platform/flags/flags.h"
#include "platform/yaml/yaml.h"

namespace mailgauge::exporter {

inline constexpr std::string_view kDefaultSpoolDirectory = "/var/spool/postfix";

// Messages per recipient domain (`queues: domains:`); off while Queues is empty.
struct DomainsConfig {
  // Measured queues of queue files (any of the five but defer, or an extra).
  std::vector<std::string> Queues{};
  // Domains named per queue, kMinTopDomains to kMaxTopDomains; the rest are "other".
  std::int64_t Top = 10;
  bool operator==(const DomainsConfig&) const = default;
};
inline constexpr std::int64_t kMinTopDomains = 1;
inline constexpr std::int64_t kMaxTopDomains = 100;

// Room for about two million queued messages.
inline constexpr std::int64_t kDefaultMemoMaxBytes = std::int64_t{128} << 20;
inline constexpr std::int64_t kMaxMemoMaxBytes = std::int64_t{64} << 30;

inline constexpr std::chrono::nanoseconds kDefaultWatchReconcile = std::chrono::minutes(5);
inline constexpr std::chrono::nanoseconds kMinWatchReconcile = std::chrono::seconds(10);
inline constexpr std::chrono::nanoseconds kMaxWatchReconcile = std::chrono::hours(24);

// The opt-in queue insight (`queues:`); all off unless the file asks.
struct QueuesConfig {
  // More queue directories of the spool, each a plain name that can be part
  // of a metric name and is not one of the five always measured.
  std::vector<std::string> Extra{};
  bool MessageAge = false;
  // An existing directory given by an absolute path; empty means
  // kDefaultSpoolDirectory.
  std::string SpoolDirectory{};
  DomainsConfig Domains{};
  // The DSN status of each deferred recipient, from the logs in defer/.
  bool DeferReasons = false;
  // Memory for remembering what unchanged queue files gave, so that they are
  // not read again each scrape; 0 reads every file each time.
  std::int64_t MemoMaxBytes = kDefaultMemoMaxBytes;
  // Keep the figures from inotify events, with a full listing every
  // WatchReconcile; the files take from MemoMaxBytes.
  bool Watch = false;
  std::chrono::nanoseconds WatchReconcile = kDefaultWatchReconcile;

  std::string_view Spool() const {
    return SpoolDirectory.empty() ? kDefaultSpoolDirectory : std::string_view(SpoolDirectory);
  }
  bool operator==(const QueuesConfig&) const = default;
};

// The most extra queues; each adds families to every reply.
inline constexpr std::size_t kMaxExtraQueues = 64;

// A family the queue figures may publish: its name, the queue it measures
// ("" for the collection's timestamp), and whether that queue is an extra
// one. A histogram also gives the series <name>_bucket, _sum and _count.
struct GeneratedFamily {
  std::string name;
  std::string queue;
  bool extra = false;
  bool histogram = false;
};

// Every family `queues` makes the figures publish, the five queues' included;
// reading the configuration refuses a set in which two of them share a
// series name.
std::vector<GeneratedFamily> GeneratedFamilies(const QueuesConfig& queues);

// Who sends, who knocks, where mail goes (`maillog: top:`), over a sliding
// window. Off unless the section is given.
struct MailLogTopConfig {
  bool Enabled = false;  // the section is given
  std::chrono::nanoseconds Window = std::chrono::hours(1);
  std::int64_t Size = 20;  // series per family, besides "other"
  bool SaslUsers = true;
  bool Clients = true;
  bool Destinations = true;
  // A key file: label values become a keyed hash of themselves. Empty: off.
  std::string Pseudonymise;
  bool operator==(const MailLogTopConfig&) const = default;
};
inline constexpr std::chrono::nanoseconds kMinTopWindow = std::chrono::minutes(1);
inline constexpr std::chrono::nanoseconds kMaxTopWindow = std::chrono::hours(24);
inline constexpr std::int64_t kMaxTopSize = 1000;
// Fewer key bytes could be found by trying keys, and then the names behind
// the labels by trying names.
inline constexpr std::size_t kMinPseudonymKeyBytes = 16;
// The key a key file holds: its bytes without one trailing newline, which
// `echo` and editors add and the shell's "$(cat key)" drops.
std::string_view PseudonymKey(std::string_view file_bytes);

// The opt-in mail log (`maillog:`): a file followed like tail -F, or the
// systemd journal; at most one of the two. Off unless the file asks.
struct MailLogConfig {
  std::string Path;  // absolute
  bool Journal = false;
  std::string JournalDirectory;  // absolute; empty means the system's journal
  // Program names; "postfix" also matches "postfix-<instance>".
  std::vector<std::string> SyslogNames{"postfix"};
  // Journal entries count only when written by Postfix's own programs (the
  // journal's trusted fields say); off for a journal forwarded from elsewhere.
  bool JournalCheckWriter = true;
  MailLogTopConfig Top{};

  bool Enabled() const { return !Path.empty() || Journal; }
  bool operator==(const MailLogConfig&) const = default;
};

struct Config {
  logger::Config Logging;
  std::string Address;
  std::int64_t Port = 0;
  std::string MetricsPath;
  QueuesConfig Queues{};
  // The `queues:` key is in the file (even with no key of its own, as a
  // given `top:` is): Postfix's own state (postfix_master_up) is watched.
  bool QueuesGiven = false;
  MailLogConfig MailLog{};
};

// The built-in defaults; nothing writes to them.
const Config& DefaultConfig();

inline constexpr std::string_view kDefaultConfigFile = "/etc/ovex-exporter/mailgauge.yaml";

// Gives the help flag its letter h, and declares `config` (-c).
void DeclareFlags(platform::flags::Parser& parser);

// The configuration file the command line named.
const std::string& ConfigFile();

// The YAML keys of `config` (`log` with `level`, `log_path`, `max_size`,
// `max_age`; `address`, `port`, `metricsPath`; `queues` with `extra`,
// `message_age`, `spool_directory`, `domains` (`queues`, `top`),
// `defer_reasons`, `memo_max_bytes`; `maillog` with `path`, `journal`, `journal_directory`,
// `syslog_names`), writing into it. Unknown keys inside `queues` and
// `maillog`, and values their checks refuse, are errors that leave the field
// alone. `extra` is refused when a name it generates clashes with another
// (GeneratedFamilies), judged with `message_age` as it is in `config` when the
// list is read; LoadConfig settles `message_age` first.
platform::yaml::Record ConfigRecord(Config& config);

// Why the decoded `queues` section does not hold together (a domains queue
// that is not measured, a `top` out of range, a family of the domains or
// statuses whose name clashes with another), or empty when it does.
std::string CheckDomains(const QueuesConfig& queues);

// Overlays `config` from the whole configuration file, logging what happened
// (a missing, unreadable or malformed file keeps what could be applied and
// says "Use default config"). Never fails.
void LoadConfig(Config& config);

// What one read of the configuration file found.
struct ConfigFindings {
  // The decoder's refusals, then the mail log's conflict; empty when all was taken.
  platform::Error decode;
  // Refusals that span keys, each with the key it is about ("queues.domains").
  std::vector<std::pair<std::string, std::string>> spanning;
  // Each key refused or ignored, with its line.
  std::vector<platform::yaml::Problem> problems;
};

// Overlays `config` from `text` (the whole file) as LoadConfig does, logging
// nothing, for --check-config. `others` are the keys other readers take from
// the same file, decoded along; every problem is listed, the mail log's
// conflict and a section left out whole among the spanning ones.
ConfigFindings CheckConfigText(std::string_view text, Config& config,
                               const platform::yaml::Record& others);

// Decodes the first document of the configuration file into `target`. A
// missing file is logged and leaves `target` alone; a file that cannot be
// opened is logged and returned; a file without any document gives "EOF".
platform::Error Unpack(const platform::yaml::Record& target);

}  // namespace mailgauge::exporter
