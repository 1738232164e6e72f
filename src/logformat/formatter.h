// The log file's line format: a text template whose placeholders are filled
// from one log entry.
//
// Placeholders: %time%, %message%, %levelname% (upper case), %filename% and
// %lineno% (the call site), %extends% (the fields, each "key=value "). Each is
// replaced at its first occurrence only, in that order; without a call site
// the group "[%filename%:%lineno%]" is removed instead. With the default
// template a line reads
//
//   [WARNING] 2025-01-15T09:30:12.5+08:00  [/src/server/x.cpp:42]: path=/healthz  text
//
// Fields render by exact type: std::string as is, bool, int, Time as
// "2025-01-15 09:30:12.5 +0800 CST", and platform::Error as its text; values
// of any other type are left out.
//
// Thread-safe: Format only reads the two settings and the entry.
#pragma once

#include <string>
#include <string_view>

#include "platform/log/log.h"

namespace mailgauge::logformat {

inline constexpr std::string_view kDefaultLogFormat =
    "[%levelname%] %time%  [%filename%:%lineno%]: %extends% %message%\n";

class Formatter final : public platform::log::Formatter {
 public:
  // A strftime(3) layout applied to the entry's time in the local zone. Empty:
  // RFC 3339 with the nanoseconds' trailing zeros dropped, "Z" for UTC.
  std::string TimestampFormat;
  // The line template; empty means kDefaultLogFormat.
  std::string LogFormat;

  void Format(const platform::log::Entry& entry, std::string& out) override;
};

}  // namespace mailgauge::logformat
