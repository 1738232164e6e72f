// Set-up of the process logger: its start-up form and its configured form.
#pragma once

#include <memory>
#include <string_view>

#include "logger/config.h"
#include "platform/log/log.h"

namespace mailgauge::logger {

// The start-up form: standard error, level info, plain key=value text without
// time stamps (coloured when standard error is a terminal).
void InitDefaultLog();

// With a writer: caller reporting on, the template formatter, and the writer
// as the only output. Then the level: "debug", "info" or "warn" in any letter
// case; anything else means warn, with two warnings.
void Init(std::unique_ptr<platform::log::Writer> writer, std::string_view level);

}  // namespace mailgauge::logger
