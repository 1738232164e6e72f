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

#include <cstdint>
#include <string>
#include <string_view>

#include "logger/config.h"
#include "platform/error/error.h"
#include "platform/flags/flags.h"
#include "platform/yaml/yaml.h"

namespace mailgauge::exporter {

struct Config {
  logger::Config Logging;
  std::string Address;
  std::int64_t Port = 0;
  std::string MetricsPath;
};

// The built-in defaults; nothing writes to them.
const Config& DefaultConfig();

inline constexpr std::string_view kDefaultConfigFile = "/etc/ovex-exporter/mailgauge.yaml";

// Gives the help flag its letter h, and declares `config` (-c).
void DeclareFlags(platform::flags::Parser& parser);

// The configuration file the command line named.
const std::string& ConfigFile();

// The YAML keys of `config` (`log` with `level`, `log_path`, `max_size`,
// `max_age`; `address`, `port`, `metricsPath`), writing into it.
platform::yaml::Record ConfigRecord(Config& config);

// Overlays `config` from the whole configuration file, logging what happened
// (a missing, unreadable or malformed file keeps what could be applied and
// says "Use default config"). Never fails.
void LoadConfig(Config& config);

// Decodes the first document of the configuration file into `target`. A
// missing file is logged and leaves `target` alone; a file that cannot be
// opened is logged and returned; a file without any document gives "EOF".
platform::Error Unpack(const platform::yaml::Record& target);

}  // namespace mailgauge::exporter
