#include "server/server.h"

#include <chrono>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "logger/filerotator.h"
#include "logger/logger.h"
#include "platform/log/log.h"
#include "platform/units/byte_size.h"
#include "platform/units/duration.h"

namespace mailgauge::server {

platform::Error Server::setupLog() {
  const logger::Config& config = CommonConfig.Logging;
  platform::Result<std::uint64_t> size = platform::units::ParseByteSize(config.MaxSize);
  platform::Error err = size.error();
  // The rotator counts in signed 64 bits; a larger limit would turn negative
  // and rotate at every line.
  constexpr auto kMaxSize = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!err && size.value() > kMaxSize) {
    err = platform::Error(
        fmt::format("too large for a log size: {} (at most {} bytes)", config.MaxSize, kMaxSize));
  }
  if (err) {
    platform::log::Error(fmt::format("Parsing log size failed: {}", err.message()));
    return err;
  }
  // No file can be younger than zero: a negative age would rotate at every
  // line and keep only the last five.
  if (config.MaxAge < std::chrono::nanoseconds::zero()) {
    err = platform::Error(
        fmt::format("negative log max age: {}", platform::units::FormatDuration(config.MaxAge)));
    platform::log::Error(fmt::format("Invalid log max age: {}", err.message()));
    return err;
  }
  logger::Init(logger::NewFileRotator(config.LogPath, static_cast<std::int64_t>(size.value()),
                                      config.MaxAge),
               config.Level);
  return {};
}

}  // namespace mailgauge::server
