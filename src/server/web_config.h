// The `web.config.file` flag: TLS, client certificates and basic auth in the
// web configuration format Prometheus exporters share. Absent, the server
// serves plain HTTP as before.
//
// Not thread-safe to declare or parse; the value is only read once the
// command line has been parsed.
#pragma once

#include <memory>
#include <string>

#include "platform/error/error.h"
#include "platform/flags/flags.h"
#include "platform/webconfig/guard.h"

namespace mailgauge::server {

void DeclareWebConfigFlag(platform::flags::Parser& parser);

// The file's guard, or null without the flag; the error names the file and
// the fault.
platform::Result<std::shared_ptr<platform::webconfig::Guard>> LoadWebConfig();

// LoadWebConfig, where a file that cannot be loaded ends the process with one
// line naming it and the fault.
std::shared_ptr<platform::webconfig::Guard> LoadWebConfigOrExit(const std::string& program);

}  // namespace mailgauge::server
