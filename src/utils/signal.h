// The signal watcher.
#pragma once

#include <functional>

namespace mailgauge::utils {

// Subscribes to SIGINT and SIGTERM, waits for the first, logs
// "service received signal: <description>" and calls `exit` once. Later
// signals are ignored while the stop goes on. Blocks; run it on its own thread.
void HandleSignals(const std::function<void()>& exit);

// "interrupt", "terminated", or the system's description for other signals.
const char* SignalDescription(int signo);

}  // namespace mailgauge::utils
