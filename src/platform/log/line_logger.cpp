/*
 * Formats time-stamped lines for standard error and keeps copies of the bare messages for
 * captures. PrintLine records in the innermost capture of its thread, then writes through
 * PrintLineOnce. Captures form a stack linked by outer_ with a thread-local top, so they need no
 * lock but must be destroyed in reverse order on the thread that made them.
 */
#include "platform/log/line_logger.h"

#include <ctime>
#include <utility>

#include <fmt/format.h>

namespace platform::log {
namespace {

thread_local LineCapture* current_capture = nullptr;

}  // namespace

std::string FormatLine(Time time, std::string_view message) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string line =
      fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, message);
  // The time stamp keeps line from being empty, so back() is valid even for an empty message.
  if (line.back() != '\n') line += '\n';
  return line;
}

void PrintLineOnce(std::string_view message) {
  // Nowhere left to report a failed write to standard error.
  (void)StderrWriter().Write(FormatLine(std::chrono::system_clock::now(), message));
}

void PrintLine(std::string_view message) {
  if (current_capture != nullptr) current_capture->Record(message);
  PrintLineOnce(message);
}

LineCapture::LineCapture() : outer_(current_capture) { current_capture = this; }

LineCapture::~LineCapture() { current_capture = outer_; }

std::vector<std::string> LineCapture::Take() {
  std::vector<std::string> lines = std::move(lines_);
  lines_.clear();
  bytes_ = 0;
  full_ = false;
  return lines;
}

// With 65000 bytes held, a message of 600 would pass 65536 and sets full_; one of 10 after it is
// left out too, though it would fit.
void LineCapture::Record(std::string_view message) {
  // Once one is left out, later ones are too: what is kept stays a prefix.
  if (full_ || lines_.size() >= kMaxLines || bytes_ + message.size() > kMaxBytes) {
    full_ = true;
    return;
  }
  lines_.emplace_back(message);
  bytes_ += message.size();
}

}  // namespace platform::log
