// The common configuration: log settings, listen address, port, metrics path.
#pragma once

#include <cstdint>
#include <string>

#include "logger/config.h"

namespace mailgauge::exporter {

struct Config {
  logger::Config Logging;
  std::string Address;
  std::int64_t Port = 0;
  std::string MetricsPath;
};

// The built-in defaults; nothing writes to them.
const Config& DefaultConfig();

}  // namespace mailgauge::exporter
