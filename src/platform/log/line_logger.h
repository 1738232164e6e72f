// The standard line logger: "YYYY/MM/DD HH:MM:SS message" lines on standard
// error, in local time, one write(2) per line so concurrent lines stay whole.
// It has no level and no caller. Thread-safe.
//
// A LineCapture records what PrintLine writes on its thread, so that work
// done once for several callers can give each of them its lines:
//
//   std::vector<std::string> lines;
//   { LineCapture capture; Work(); lines = capture.Take(); }
//   for (const std::string& m : lines) PrintLine(m);  // in another caller
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log.h"

namespace platform::log {

// Adds a line break unless the message already ends in one.
void PrintLine(std::string_view message);
// The same, for a line that tells of a change of state once: never recorded
// by a LineCapture, so callers that share the work do not tell it again.
void PrintLineOnce(std::string_view message);

// The same line for a given time, without writing it.
std::string FormatLine(Time time, std::string_view message);

// While it lives, records the messages PrintLine writes on the thread that
// made it, which PrintLine still writes. Past kMaxLines messages or
// kMaxBytes bytes it records no more, so a flood of lines costs no memory.
// Captures nest: the innermost records, and the outer one resumes after it.
class LineCapture {
 public:
  static constexpr std::size_t kMaxLines = 256;
  static constexpr std::size_t kMaxBytes = 64 * 1024;

  LineCapture();
  ~LineCapture();
  LineCapture(const LineCapture&) = delete;
  LineCapture& operator=(const LineCapture&) = delete;

  // The messages recorded so far, in order; the capture keeps recording
  // afresh, within the same limits.
  std::vector<std::string> Take();

 private:
  friend void PrintLine(std::string_view message);
  void Record(std::string_view message);

  LineCapture* const outer_;
  std::vector<std::string> lines_;
  std::size_t bytes_ = 0;
  bool full_ = false;
};

}  // namespace platform::log
