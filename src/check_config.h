// --check-config: the configuration file read as the daemon reads it. Each
// problem goes to standard error with its line and key, then the
// configuration in force, every default written out, to standard output.
//
//   flags.Command("check-config", "...", CheckConfig);
//
// Not thread-safe: runs on the entry thread, in place of the daemon.
#pragma once

namespace mailgauge {

// Checks the file --config names and the one --web.config.file names, with
// the credentials of the process that runs it: 0 when the daemon would take
// everything as written and start, 1 otherwise.
int CheckConfig();

}  // namespace mailgauge
