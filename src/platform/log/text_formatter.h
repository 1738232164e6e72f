// The logger's own plain text form.
//
// When standard error is not a terminal each entry is a line of key=value
// pairs: time (unless disabled), level, msg (when not empty), then the fields
// in key order. When it is a terminal (tested once, at the first line) the
// level is a coloured four-letter tag followed by the message padded to 44
// characters, then the fields.
//
// Thread-compatible; the logger calls it under its lock.
#pragma once

#include <mutex>
#include <optional>

#include "platform/log/log.h"

namespace platform::log {

class TextFormatter final : public Formatter {
 public:
  struct Options {
    bool disable_timestamp = false;
    // Unset: ask isatty(2) at the first line formatted.
    std::optional<bool> terminal;
  };

  TextFormatter() = default;
  explicit TextFormatter(Options options) : options_(options) {}

  void Format(const Entry& entry, std::string& out) override;

 private:
  bool IsTerminal();

  Options options_;
  std::once_flag terminal_once_;
  bool terminal_ = false;
};

// Appends `value` bare when it consists only of ASCII letters, digits and
// "-._/@^+", else double-quoted with backslash escapes.
void AppendTextValue(std::string_view value, std::string& out);

}  // namespace platform::log
