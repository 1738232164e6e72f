#include "exporter/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "exporter/maillog_config.h"
#include "platform/error/sys_error.h"
#include "platform/log/log.h"
#include "platform/units/duration.h"
#include "utils/file.h"

namespace mailgauge::exporter {
namespace log = platform::log;

namespace {
std::string& ConfigFileValue() {
  static std::string path;
  return path;
}

// The five queues every scrape measures; their families exist already.
constexpr std::array<std::string_view, 5> kAlwaysMeasured{"maildrop", "hold", "incoming", "active",
                                                          "defer"};

// Why `name` cannot be an extra queue on its own, or empty when it can.
std::string CheckExtraQueueName(const std::string& name) {
  if (name.empty()) return "is empty";
  if (name == "." || name == "..") return "is not a directory name of its own";
  if (name.find('/') != std::string::npos) return "contains \"/\"";
  if (name.find('\0') != std::string::npos) return "contains a NUL byte";
  if (!std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
      })) {
    return "has a character other than a letter, a digit or \"_\", so it cannot be part of a "
           "metric name";
  }
  if (std::find(kAlwaysMeasured.begin(), kAlwaysMeasured.end(), name) != kAlwaysMeasured.end()) {
    return "is one of the five queues always measured";
  }
  return {};
}

// Why `names` cannot be the queues of the domain figures, or empty when they
// can; whether each is measured is CheckDomains' part.
std::string CheckDomainQueues(const std::vector<std::string>& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    std::string why;
    if (name == "defer") {
      why = "holds delay logs, not messages";
    } else if (std::find(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(i), name) !=
               names.begin() + static_cast<std::ptrdiff_t>(i)) {
      why = "is listed twice";
    }
    if (!why.empty()) return fmt::format("queues: domains: queue {:?} {}", name, why);
  }
  return {};
}

// The first clash between the names `queues` generates, or empty.
std::string CheckGeneratedNames(const QueuesConfig& queues) {
  struct Owner {
    const GeneratedFamily* family;
  };
  std::vector<GeneratedFamily> families = GeneratedFamilies(queues);
  std::unordered_map<std::string, Owner> owners;
  owners.reserve(families.size() * 4);
  auto describe = [](const GeneratedFamily& f) {
    return fmt::format("{} of {}queue {:?}", f.name, f.extra ? "extra " : "", f.queue);
  };
  for (const GeneratedFamily& family : families) {
    std::vector<std::string> series{family.name};
    if (family.histogram) {
      for (const char* suffix : {"_bucket", "_sum", "_count"})
        series.push_back(family.name + suffix);
    }
    for (std::string& name : series) {
      auto [at, fresh] = owners.try_emplace(std::move(name), Owner{&family});
      if (!fresh && at->second.family != &family) {
        return fmt::format("queues: {} and {} both give the series {}",
                           describe(*at->second.family), describe(family), at->first);
      }
    }
  }
  return {};
}

std::string CheckTop(const std::int64_t& top) {
  if (top >= kMinTopDomains && top <= kMaxTopDomains) return {};
  return fmt::format("queues: domains: top {} is not between {} and {}", top, kMinTopDomains,
                     kMaxTopDomains);
}

std::string CheckMemoMaxBytes(const std::int64_t& bytes) {
  if (bytes >= 0 && bytes <= kMaxMemoMaxBytes) return {};
  return fmt::format("queues: memo_max_bytes {} is not between 0 and {}", bytes, kMaxMemoMaxBytes);
}

// Why `names` cannot be the extra queues, or empty when they can. The names
// they generate are checked with message_age as it is when the list is read.
std::string CheckExtraQueues(const std::vector<std::string>& names, const QueuesConfig& queues) {
  if (names.size() > kMaxExtraQueues) {
    return fmt::format("queues: extra lists {} queues, more than {}", names.size(),
                       kMaxExtraQueues);
  }
  std::unordered_set<std::string_view> seen;
  for (const std::string& name : names) {
    std::string why = CheckExtraQueueName(name);
    if (why.empty() && !seen.insert(name).second) why = "is listed twice";
    if (!why.empty()) return fmt::format("queues: extra queue {:?} {}", name, why);
  }
  QueuesConfig with_names = queues;
  with_names.Extra = names;
  // Those of domains and statuses are CheckDomains' part, once all is read.
  with_names.Domains = {};
  with_names.DeferReasons = false;
  return CheckGeneratedNames(with_names);
}

// Why `path` cannot be the spool directory, or empty when it can.
std::string CheckSpoolDirectory(const std::string& path) {
  if (path.empty()) return {};
  if (path.front() != '/') {
    return fmt::format("queues: spool_directory {:?} is not an absolute path", path);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return platform::SysError("queues: spool_directory", fmt::format("{:?}", path), errno)
        .message();
  }
  if (!S_ISDIR(st.st_mode)) {
    return fmt::format("queues: spool_directory {:?} is not a directory", path);
  }
  return {};
}

// Takes the switches that decide which names the queues generate from `text`
// ahead of the rest, so that the check of `extra` sees them wherever they
// stand in the file. Errors are left to the full decode.
void SettleQueueSwitches(std::string_view text, QueuesConfig& queues) {
  platform::yaml::Record switches("exporter.QueuesConfig");
  switches.Switch("message_age", queues.MessageAge);
  platform::yaml::Record record("exporter.Config");
  record.Nested("queues", std::move(switches));
  (void)platform::yaml::Decode(text, record);
}

// The names `extra` lists in `text`, accepted or not.
std::vector<std::string> ListedExtraQueues(std::string_view text) {
  std::vector<std::string> names;
  platform::yaml::Record extra("exporter.QueuesConfig");
  extra.TextList("extra", names);
  platform::yaml::Record record("exporter.Config");
  record.Nested("queues", std::move(extra));
  (void)platform::yaml::Decode(text, record);
  return names;
}
// Why a domains queue is not measured or the top is out of range, or empty.
std::string CheckDomainsMeasured(const QueuesConfig& queues) {
  static constexpr std::array<std::string_view, 4> kMessageQueues{"maildrop", "hold", "incoming",
                                                                  "active"};
  const DomainsConfig& d = queues.Domains;
  for (const std::string& name : d.Queues) {
    bool measured =
        std::find(kMessageQueues.begin(), kMessageQueues.end(), name) != kMessageQueues.end() ||
        std::find(queues.Extra.begin(), queues.Extra.end(), name) != queues.Extra.end();
    if (!measured) {
      return fmt::format(
          "queues: domains: queue {:?} is not measured: not one of maildrop, hold, incoming, "
          "active, nor an extra queue",
          name);
    }
  }
  // `top` also names the statuses of defer_reasons.
  return d.Queues.empty() && !queues.DeferReasons ? "" : CheckTop(d.Top);
}

// Why the watcher's reconcile period cannot be used; refused, the watcher is
// off, as a refused key leaves its setting.
std::string CheckWatchReconcile(QueuesConfig& queues) {
  std::chrono::nanoseconds every = queues.WatchReconcile;
  if (!queues.Watch || (every >= kMinWatchReconcile && every <= kMaxWatchReconcile)) return {};
  queues.Watch = false;
  queues.WatchReconcile = kDefaultWatchReconcile;
  return fmt::format("queues: watch_reconcile {} is out of range (10s to 24h)",
                     platform::units::FormatDuration(every));
}
}  // namespace

std::string CheckDomains(const QueuesConfig& queues) {
  if (std::string why = CheckDomainsMeasured(queues); !why.empty()) return why;
  return CheckGeneratedNames(queues);
}

std::vector<GeneratedFamily> GeneratedFamilies(const QueuesConfig& queues) {
  std::vector<GeneratedFamily> out;
  out.push_back({"postfix_collection_timestamp_seconds", "", false, false});
  auto add_queue = [&](std::string_view queue, bool extra) {
    std::string prefix = fmt::format("postfix_{}", queue);
    std::string name(queue);
    out.push_back({prefix + "_count", name, extra, false});
    out.push_back({prefix + "_size_bytes", name, extra, false});
    // defer holds delay logs, not messages.
    if (queues.MessageAge && queue != "defer") {
      out.push_back({prefix + "_oldest_message_age_seconds", name, extra, false});
      out.push_back({prefix + "_message_age_seconds", name, extra, true});
    }
  };
  for (std::string_view queue : kAlwaysMeasured) add_queue(queue, false);
  for (const std::string& queue : queues.Extra) add_queue(queue, true);
  for (const std::string& queue : queues.Domains.Queues) {
    bool extra = std::find(queues.Extra.begin(), queues.Extra.end(), queue) != queues.Extra.end();
    std::string prefix = fmt::format("postfix_{}", queue);
    out.push_back({prefix + "_domain_messages", queue, extra, false});
    out.push_back({prefix + "_domain_oldest_message_age_seconds", queue, extra, false});
  }
  if (queues.DeferReasons) {
    out.push_back({"postfix_deferred_recipients_by_status", "defer", false, false});
  }
  return out;
}

const Config& DefaultConfig() {
  // Filled in steps: GCC 12 at -O3 takes the designated aggregate's string
  // members for uninitialised on its exception path (-Wmaybe-uninitialized).
  static const Config kDefault = [] {
    Config c;
    c.Logging = {.Level = "debug",
                 .LogPath = "/var/log/exporter.log",
                 .MaxSize = "10MB",
                 .MaxAge = std::chrono::hours(168)};
    c.Address = "127.0.0.1";
    c.Port = 8080;
    c.MetricsPath = "/metrics";
    return c;
  }();
  return kDefault;
}

void DeclareFlags(platform::flags::Parser& parser) {
  parser.HelpFlag().Short('h');
  parser.String("config", "Configuration file", ConfigFileValue())
      .Short('c')
      .Default(std::string(kDefaultConfigFile))
      .CompletesFiles();
}

const std::string& ConfigFile() { return ConfigFileValue(); }

platform::yaml::Record ConfigRecord(Config& config) {
  platform::yaml::Record logging("logger.Config");
  logging.Text("level", config.Logging.Level)
      .Text("log_path", config.Logging.LogPath)
      .Text("max_size", config.Logging.MaxSize)
      .Duration("max_age", config.Logging.MaxAge);
  platform::yaml::Record queues("exporter.QueuesConfig");
  const QueuesConfig& settled = config.Queues;
  queues.Strict()
      .Given(config.QueuesGiven)
      .TextList("extra", config.Queues.Extra,
                [&settled](const std::vector<std::string>& names) {
                  return CheckExtraQueues(names, settled);
                })
      .Switch("message_age", config.Queues.MessageAge)
      .Text("spool_directory", config.Queues.SpoolDirectory, CheckSpoolDirectory)
      .Nested("domains",
              std::move(platform::yaml::Record("exporter.DomainsConfig")
                            .Strict()
                            .TextList("queues", config.Queues.Domains.Queues, CheckDomainQueues)
                            .Integer("top", config.Queues.Domains.Top, CheckTop)))
      .Switch("defer_reasons", config.Queues.DeferReasons)
      .Integer("memo_max_bytes", config.Queues.MemoMaxBytes, CheckMemoMaxBytes)
      .Switch("watch", config.Queues.Watch)
      .Duration("watch_reconcile", config.Queues.WatchReconcile);
  platform::yaml::Record record("exporter.Config");
  record.Nested("log", std::move(logging))
      .Text("address", config.Address)
      .Integer("port", config.Port)
      .Text("metricsPath", config.MetricsPath)
      .Nested("queues", std::move(queues))
      .Nested("maillog", MailLogRecord(config.MailLog));
  return record;
}

namespace {
// Overlays `config` from `text`, the whole file; `findings.problems` is
// filled when `others` (keys other readers take from the file) is given.
ConfigFindings Apply(std::string_view text, Config& config, const platform::yaml::Record* others) {
  ConfigFindings findings;
  const DomainsConfig domains_before = config.Queues.Domains;
  SettleQueueSwitches(text, config.Queues);
  platform::yaml::Record record = ConfigRecord(config);
  if (others) record.Include(*others);
  platform::Error& err = findings.decode;
  err = platform::yaml::Decode(text, record, platform::yaml::EmptyInput::kNoChange,
                               others ? &findings.problems : nullptr);
  const MailLogConfig mail_log_read = config.MailLog;
  if (platform::Error conflict = CheckMailLog(config.MailLog, text)) {
    if (others) findings.spanning.push_back({"maillog", conflict.message()});
    err = err ? platform::Error(err.message() + "; " + conflict.message(), err.code()) : conflict;
  } else if (others && config.MailLog != mail_log_read && mail_log_read.Enabled()) {
    findings.spanning.push_back(
        {"maillog", "the whole section is left out (no mail log is read) for the refusal above"});
  }
  // Checked apart, since they span keys: each refusal leaves alone only the
  // keys it is about, as a key the decoder refuses is.
  if (std::string why = CheckDomains(config.Queues); !why.empty()) {
    QueuesConfig as_listed = config.Queues;
    as_listed.Extra = ListedExtraQueues(text);
    config.Queues.Domains = domains_before;
    // A domains queue of a refused `extra` list (too long, say) is not
    // measured for that reason alone, which the refusal has said. Whether the
    // refused names clash (one listed twice, say) is no matter here.
    if (as_listed.Extra == config.Queues.Extra || !CheckDomainsMeasured(as_listed).empty()) {
      findings.spanning.push_back({"queues.domains", std::move(why)});
    }
  }
  if (std::string why = CheckWatchReconcile(config.Queues); !why.empty()) {
    findings.spanning.push_back({"queues.watch_reconcile", std::move(why)});
  }
  return findings;
}
}  // namespace

void LoadConfig(Config& config) {
  const std::string& path = ConfigFile();
  platform::Result<std::string> text = utils::ReadFile(path);
  if (!text.ok()) {
    log::Error(fmt::format("Failed to read config file: {}", text.error().message()));
    log::Info("Use default config");
    return;
  }
  ConfigFindings findings = Apply(text.value(), config, nullptr);
  if (findings.decode || !findings.spanning.empty()) {
    if (findings.decode) {
      log::Error(fmt::format("Failed to parse config file: {}", findings.decode.message()));
    }
    for (const auto& [key, why] : findings.spanning) {
      log::Error(fmt::format("Failed to parse config file: {}", why));
    }
    log::Info("Use default config");
    return;
  }
  log::Info(fmt::format("Loaded config file from: {}", path));
  log::Info("CommonConfig file loaded");
}

ConfigFindings CheckConfigText(std::string_view text, Config& config,
                               const platform::yaml::Record& others) {
  return Apply(text, config, &others);
}

platform::Error Unpack(const platform::yaml::Record& target) {
  const std::string& path = ConfigFile();
  if (!utils::FileExists(path)) {
    log::Error(fmt::format("{} file not found", path));
    log::Debug("Use default config");
    return {};
  }
  platform::Result<utils::ReadOnlyFile> file = utils::ReadOnlyFile::Open(path);
  if (!file.ok()) {
    log::Error("Failed to open config file: " + file.error().message());
    return file.error();
  }
  platform::Result<std::string> text = file.value().ReadAll();
  if (!text.ok()) return text.error();
  return platform::yaml::Decode(text.value(), target, platform::yaml::EmptyInput::kEOF);
}

}  // namespace mailgauge::exporter
