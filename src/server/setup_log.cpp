#include "server/server.h"

namespace mailgauge::server {

// The configured logger joins here as the log file lands; until then the
// start-up form stays.
platform::Error Server::setupLog() { return {}; }

}  // namespace mailgauge::server
