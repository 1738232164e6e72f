// The scrape settings, decoded from the configuration file and stored only.
#pragma once

#include <string>

#include "platform/yaml/yaml.h"

namespace mailgauge::config {

struct Settings {
  std::string ScrapeUri;
  bool Insecure = false;
};

// The YAML keys of `settings` ("scrape_uri", "insecure"), writing into it.
platform::yaml::Record SettingsRecord(Settings& settings);

}  // namespace mailgauge::config
