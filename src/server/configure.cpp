/*
 * Fills the server's settings during set-up: the command line and web configuration first, then
 * the common config, and the scrape settings last.
 */
#include "server/server.h"

#include <fmt/format.h>

#include "config/config.h"
#include "platform/flags/flags.h"
#include "platform/log/log.h"
#include "server/web_config.h"

namespace mailgauge::server {
namespace log = platform::log;

void Server::parse() {
  namespace flags = platform::flags;
  flags::ParseOrExit(flags::CommandLine(), flags::InvocationName(Name), flags::ProcessArguments());
  // Checks values that exist only once ParseOrExit has run.
  config::CheckScrapeSettings(config::CommandLineValues());
  webGuard = LoadWebConfigOrExit(flags::InvocationName(Name));
}

platform::Error Server::loadConfig() {
  exporter::LoadConfig(CommonConfig);
  return {};
}

void Server::loadScrapeSettings() {
  if (platform::Error err = exporter::Unpack(config::SettingsRecord(ExporterConfig))) {
    log::Error("Failed to unpack config: " + err.message());
    log::Info("Use default config");
  }
  // Applied after the unpack, whether or not that failed, so a command-line URI has the last word.
  config::OverrideScrapeUri(config::CommandLineValues(), ExporterConfig);
}

}  // namespace mailgauge::server
