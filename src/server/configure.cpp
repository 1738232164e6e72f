#include "server/server.h"

namespace mailgauge::server {

// The command line, the configuration file and the scrape settings join here
// as the configuration lands; until then the built-in defaults stand.
void Server::parse() {}
platform::Error Server::loadConfig() { return {}; }
void Server::loadScrapeSettings() {}

}  // namespace mailgauge::server
