#include "logger/logger.h"

#include <algorithm>
#include <cctype>
#include <string>

#include <fmt/format.h>

#include "logformat/formatter.h"
#include "platform/log/text_formatter.h"

namespace mailgauge::logger {
namespace log = platform::log;

void InitDefaultLog() {
  Init(nullptr, "info");
  log::StandardLogger().SetFormatter(std::make_unique<log::TextFormatter>(
      log::TextFormatter::Options{.disable_timestamp = true, .terminal = std::nullopt}));
}

void Init(std::unique_ptr<log::Writer> writer, std::string_view level) {
  log::Logger& logger = log::StandardLogger();
  if (writer) {
    logger.SetReportCaller(true);
    logger.SetFormatter(std::make_unique<logformat::Formatter>());
    logger.SetOutput(std::move(writer));
  }
  std::string lowered(level);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lowered == "info") {
    logger.SetLevel(log::Level::kInfo);
  } else if (lowered == "warn") {
    logger.SetLevel(log::Level::kWarn);
  } else if (lowered == "debug") {
    logger.SetLevel(log::Level::kDebug);
  } else {
    logger.SetLevel(log::Level::kWarn);
    log::Warn(fmt::format("unknown log level: {}, use default level: warn", lowered));
    log::Warn("support level is [debug,info,warn]");
  }
}

}  // namespace mailgauge::logger
