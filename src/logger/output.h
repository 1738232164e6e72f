// Messages that the operator sees on standard output and the log keeps too.
#pragma once

#include <string_view>

namespace mailgauge::logger {

// Writes `text` to standard output as it is (no line end added), then logs it
// at info level.
void LogOutput(std::string_view text);

}  // namespace mailgauge::logger
