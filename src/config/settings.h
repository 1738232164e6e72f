// The scrape settings, decoded from the configuration file and stored only.
#pragma once

#include <string>

namespace mailgauge::config {

struct Settings {
  std::string ScrapeUri;
  bool Insecure = false;
};

}  // namespace mailgauge::config
