#include "exporter/config.h"

#include <fmt/format.h>

#include "platform/log/log.h"
#include "utils/file.h"

namespace mailgauge::exporter {
namespace log = platform::log;

namespace {
std::string& ConfigFileValue() {
  static std::string path;
  return path;
}
}  // namespace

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
  platform::yaml::Record record("exporter.Config");
  record.Nested("log", std::move(logging))
      .Text("address", config.Address)
      .Integer("port", config.Port)
      .Text("metricsPath", config.MetricsPath);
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
  if (platform::Error err = platform::yaml::Decode(text.value(), ConfigRecord(config))) {
    log::Error(fmt::format("Failed to parse config file: {}", err.message()));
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
