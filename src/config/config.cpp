/*
 * Holds one set of scrape flags for the process, filled by the parser and later laid over the
 * file's settings. CheckScrapeSettings must run before OverrideScrapeUri: it empties a refused
 * URI, and an empty one leaves the file's in place.
 */
#include "config/config.h"

#include <fmt/format.h>

#include "platform/log/log.h"
#include "utils/http.h"

namespace mailgauge::config {
namespace log = platform::log;

Flags& CommandLineValues() {
  static Flags flags;
  return flags;
}

void DeclareFlags(platform::flags::Parser& parser) {
  // Parsing happens after this returns, so the bound fields must live in the static, not in a
  // local.
  Flags& values = CommandLineValues();
  parser.String("scrape_uri", "Scrape URI", values.ScrapeUri).Short('s');
  parser.Switch("insecure", "Ignore server certificate if using https, Default: false.",
                values.Insecure);
}

void CheckScrapeSettings(Flags& flags) {
  // Empty means no override was asked for, so it draws no warning.
  if (!flags.ScrapeUri.empty()) {
    if (platform::Error err = utils::ValidateURI(flags.ScrapeUri)) {
      log::Warn(fmt::format("Invalid scrape uri: {}", err.message()));
      log::Warn(fmt::format("Use default scrape uri: {}", kDefaultScrapeUri));
      flags.ScrapeUri = kDefaultScrapeUri;
    }
  }
  if (flags.Insecure) {
    log::Warn("Insecure mode enabled, this is not recommended for production use.");
  }
}

void OverrideScrapeUri(const Flags& flags, Settings& settings) {
  if (flags.ScrapeUri.empty()) return;
  log::Info("Using command-line parameters to override configuration parameters");
  settings.ScrapeUri = flags.ScrapeUri;
}

}  // namespace mailgauge::config
