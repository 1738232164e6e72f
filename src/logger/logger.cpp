/*
 * Sets up the process-wide standard logger and checks the size and age limits given for the log
 * file. Init does the shared work: InitDefaultLog calls it without a writer and then chooses a
 * plain text format, while a call with a writer also switches the output, line format and caller
 * reporting.
 */
#include "logger/logger.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "logformat/formatter.h"
#include "platform/log/text_formatter.h"
#include "platform/units/byte_size.h"
#include "platform/units/duration.h"

namespace mailgauge::logger {
namespace log = platform::log;

namespace {
std::string Lower(std::string_view text) {
  std::string lowered(text);
  // tolower is undefined for negative values, hence the unsigned char.
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered;
}
}  // namespace

void InitDefaultLog() {
  Init(nullptr, "info");
  log::StandardLogger().SetFormatter(std::make_unique<log::TextFormatter>(
      log::TextFormatter::Options{.disable_timestamp = true, .terminal = std::nullopt}));
}

void Init(std::unique_ptr<log::Writer> writer, std::string_view level) {
  log::Logger& logger = log::StandardLogger();
  // Without a writer the current output and format stay. The writer goes in before the level is
  // judged, so the warnings below reach the new output.
  if (writer) {
    logger.SetReportCaller(true);
    logger.SetFormatter(std::make_unique<logformat::Formatter>());
    logger.SetOutput(std::move(writer));
  }
  if (std::optional<log::Level> known = ParseLevel(level)) {
    logger.SetLevel(*known);
    return;
  }
  logger.SetLevel(log::Level::kWarn);
  log::Warn(fmt::format("unknown log level: {}, use default level: warn", Lower(level)));
  log::Warn("support level is [debug,info,warn]");
}

std::optional<log::Level> ParseLevel(std::string_view level) {
  std::string lowered = Lower(level);
  if (lowered == "info") return log::Level::kInfo;
  if (lowered == "warn") return log::Level::kWarn;
  if (lowered == "debug") return log::Level::kDebug;
  return std::nullopt;
}

platform::Result<std::int64_t> MaxSizeBytes(std::string_view text) {
  platform::Result<std::uint64_t> size = platform::units::ParseByteSize(text);
  if (!size.ok()) return size.error();
  // The rotator counts in signed 64 bits; a larger limit would turn negative
  // and rotate at every line.
  constexpr auto kMaxSize = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // 9223372036854775807 is the largest size accepted; one more is refused.
  if (size.value() > kMaxSize) {
    return platform::Error(
        fmt::format("too large for a log size: {} (at most {} bytes)", text, kMaxSize));
  }
  return static_cast<std::int64_t>(size.value());
}

// Zero passes: the rotator then moves the file aside at the first write later than its start time.
platform::Error CheckMaxAge(std::chrono::nanoseconds age) {
  if (age >= std::chrono::nanoseconds::zero()) return {};
  return platform::Error(
      fmt::format("negative log max age: {}", platform::units::FormatDuration(age)));
}

}  // namespace mailgauge::logger
