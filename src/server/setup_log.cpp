#include "server/server.h"

#include <fmt/format.h>

#include "logger/filerotator.h"
#include "logger/logger.h"
#include "platform/log/log.h"

namespace mailgauge::server {

platform::Error Server::setupLog() {
  const logger::Config& config = CommonConfig.Logging;
  platform::Result<std::int64_t> size = logger::MaxSizeBytes(config.MaxSize);
  if (!size.ok()) {
    platform::log::Error(fmt::format("Parsing log size failed: {}", size.error().message()));
    return size.error();
  }
  // No file can be younger than zero: a negative age would rotate at every
  // line and keep only the last five.
  if (platform::Error err = logger::CheckMaxAge(config.MaxAge)) {
    platform::log::Error(fmt::format("Invalid log max age: {}", err.message()));
    return err;
  }
  logger::Init(logger::NewFileRotator(config.LogPath, size.value(), config.MaxAge), config.Level);
  return {};
}

}  // namespace mailgauge::server
