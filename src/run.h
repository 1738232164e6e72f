// The entry driver: the whole lifecycle of the daemon.
#pragma once

#include <string>

#include "platform/error/error.h"

namespace mailgauge {

// What the process sets up before it reads its command line, in a fixed
// order: the process arguments are recorded, the flags declared in the order
// of the usage listing, the collectors registered in the order of their table.
void Initialize(int argc, const char* const* argv);

// Sets up, serves until a signal or a serving failure, stops gracefully.
// Returns the set-up error or the recorded serving error.
platform::Error Run(std::string name, std::string version);

}  // namespace mailgauge
