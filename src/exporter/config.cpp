#include "exporter/config.h"

namespace mailgauge::exporter {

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

}  // namespace mailgauge::exporter
