/*
 * Binds the YAML keys to the caller's Settings, which must outlive decoding through the record.
 */
#include "config/settings.h"

namespace mailgauge::config {

platform::yaml::Record SettingsRecord(Settings& settings) {
  platform::yaml::Record record("Settings");
  record.Text("scrape_uri", settings.ScrapeUri).Switch("insecure", settings.Insecure);
  return record;
}

}  // namespace mailgauge::config
