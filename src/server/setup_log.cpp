#include "server/server.h"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "logger/filerotator.h"
#include "logger/logger.h"
#include "platform/log/log.h"
#include "platform/units/byte_size.h"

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
  logger::Init(logger::NewFileRotator(config.LogPath, static_cast<std::int64_t>(size.value()),
                                      config.MaxAge),
               config.Level);
  return {};
}

}  // namespace mailgauge::server
