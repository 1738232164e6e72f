#include "exporter/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "exporter/maillog_config.h"
#include "platform/error/errno_text.h"
#include "platform/log/log.h"
#include "utils/file.h"

namespace mailgauge::exporter {
namespace log = platform::log;

namespace {
std::string& ConfigFileValue() {
  static std::string path;
  return path;
}

// Why `names` cannot be the extra queues, or empty when they can.
std::string CheckExtraQueues(const std::vector<std::string>& names) {
  // Their families exist already; a second one of the same name would fail
  // every scrape.
  static constexpr std::array<std::string_view, 5> kAlways{"maildrop", "hold", "incoming", "active",
                                                           "defer"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    std::string why;
    if (name.empty()) {
      why = "is empty";
    } else if (name == "." || name == "..") {
      why = "is not a directory name of its own";
    } else if (name.find('/') != std::string::npos) {
      why = "contains \"/\"";
    } else if (name.find('\0') != std::string::npos) {
      why = "contains a NUL byte";
    } else if (!std::all_of(name.begin(), name.end(), [](char c) {
                 return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_';
               })) {
      why =
          "has a character other than a letter, a digit or \"_\", so it cannot be part of "
          "a metric name";
    } else if (std::find(kAlways.begin(), kAlways.end(), name) != kAlways.end()) {
      why = "is one of the five queues always measured";
    } else if (std::find(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(i), name) !=
               names.begin() + static_cast<std::ptrdiff_t>(i)) {
      why = "is listed twice";
    }
    if (!why.empty()) return fmt::format("queues: extra queue {:?} {}", name, why);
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

std::string CheckTop(const std::int64_t& top) {
  if (top >= kMinTopDomains && top <= kMaxTopDomains) return {};
  return fmt::format("queues: domains: top {} is not between {} and {}", top, kMinTopDomains,
                     kMaxTopDomains);
}

// Why `path` cannot be the spool directory, or empty when it can.
std::string CheckSpoolDirectory(const std::string& path) {
  if (path.empty()) return {};
  if (path.front() != '/') {
    return fmt::format("queues: spool_directory {:?} is not an absolute path", path);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int e = errno;
    return fmt::format("queues: spool_directory {:?}: {}", path, platform::ErrnoText(e));
  }
  if (!S_ISDIR(st.st_mode)) {
    return fmt::format("queues: spool_directory {:?} is not a directory", path);
  }
  return {};
}
}  // namespace

std::string CheckDomains(const QueuesConfig& queues) {
  static constexpr std::array<std::string_view, 4> kMessageQueues{"maildrop", "hold", "incoming",
                                                                  "active"};
  const DomainsConfig& d = queues.Domains;
  if (d.Queues.empty()) return {};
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
  return CheckTop(d.Top);
}

const Config& DefaultConfig() {
  static const Config kDefault{
      .Logging = {.Level = "debug",
                  .LogPath = "/var/log/exporter.log",
                  .MaxSize = "10MB",
                  .MaxAge = std::chrono::hours(168)},
      .Address = "127.0.0.1",
      .Port = 8080,
      .MetricsPath = "/metrics",
  };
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
  queues.Strict()
      .TextList("extra", config.Queues.Extra, CheckExtraQueues)
      .Switch("message_age", config.Queues.MessageAge)
      .Text("spool_directory", config.Queues.SpoolDirectory, CheckSpoolDirectory)
      .Nested("domains",
              std::move(platform::yaml::Record("exporter.DomainsConfig")
                            .Strict()
                            .TextList("queues", config.Queues.Domains.Queues, CheckDomainQueues)
                            .Integer("top", config.Queues.Domains.Top, CheckTop)))
      .Switch("defer_reasons", config.Queues.DeferReasons);
  platform::yaml::Record record("exporter.Config");
  record.Nested("log", std::move(logging))
      .Text("address", config.Address)
      .Integer("port", config.Port)
      .Text("metricsPath", config.MetricsPath)
      .Nested("queues", std::move(queues))
      .Nested("maillog", MailLogRecord(config.MailLog));
  return record;
}

void LoadConfig(Config& config) {
  const std::string& path = ConfigFile();
  platform::Result<std::string> text = utils::ReadFile(path);
  if (!text.ok()) {
    log::Error(fmt::format("Failed to read config file: {}", text.error().message()));
    log::Info("Use default config");
    return;
  }
  const DomainsConfig domains_before = config.Queues.Domains;
  platform::Error err = platform::yaml::Decode(text.value(), ConfigRecord(config));
  if (platform::Error conflict = CheckMailLog(config.MailLog)) {
    err = err ? platform::Error(err.message() + "; " + conflict.message(), err.code()) : conflict;
  }
  // Checked apart, since it spans keys: refused, it is left alone as a key
  // the decoder refuses is.
  std::string why = CheckDomains(config.Queues);
  if (!why.empty()) config.Queues.Domains = domains_before;
  if (err || !why.empty()) {
    if (err) log::Error(fmt::format("Failed to parse config file: {}", err.message()));
    if (!why.empty()) log::Error(fmt::format("Failed to parse config file: {}", why));
    log::Info("Use default config");
    return;
  }
  log::Info(fmt::format("Loaded config file from: {}", path));
  log::Info("CommonConfig file loaded");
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
