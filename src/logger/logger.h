// Set-up of the process logger: its start-up form and its configured form.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "logger/config.h"
#include "platform/error/error.h"
#include "platform/log/log.h"

namespace mailgauge::logger {

// The start-up form: standard error, level info, plain key=value text without
// time stamps (coloured when standard error is a terminal).
void InitDefaultLog();

// With a writer: caller reporting on, the template formatter, and the writer
// as the only output. Then the level: "debug", "info" or "warn" in any letter
// case; anything else means warn, with two warnings.
void Init(std::unique_ptr<platform::log::Writer> writer, std::string_view level);

// The level a configured word names, or nothing for a word Init replaces by warn.
std::optional<platform::log::Level> ParseLevel(std::string_view level);

// The size at which the log file rotates, from `max_size`'s text; an error
// when it cannot be read or is past what the rotator counts (signed 64 bits).
platform::Result<std::int64_t> MaxSizeBytes(std::string_view text);

// An error for a negative `max_age`, which would rotate at every line.
platform::Error CheckMaxAge(std::chrono::nanoseconds age);

}  // namespace mailgauge::logger
