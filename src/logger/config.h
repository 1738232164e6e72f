// The log settings record, filled from the `log` key of the configuration file.
#pragma once

#include <chrono>
#include <string>

namespace mailgauge::logger {

struct Config {
  std::string Level;    // "debug", "info" or "warn", any letter case
  std::string LogPath;  // the current log file; predecessors get ".1" to ".4"
  std::string MaxSize;  // a byte size such as "10MB"
  std::chrono::nanoseconds MaxAge{0};
};

}  // namespace mailgauge::logger
