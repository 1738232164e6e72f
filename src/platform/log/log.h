// Structured logger core.
//
// A `Logger` has a level threshold, a formatter and an output writer, and can
// report the call site of each log statement. Each entry is formatted and
// written under the logger's one lock, so lines never interleave and neither
// formatters nor writers need locks of their own. Logging never throws: a
// failed write is reported on standard error, followed by the refused line.
//
//   platform::log::Info("Server is running on " + addr);
//   platform::log::Error("Failed to encode", {{"method", std::string("GET")}});
//
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

#include "platform/error/error.h"
#include "platform/sync/mutex.h"

namespace platform::log {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// clang 14 with libstdc++ lacks std::source_location; the builtins it is made
// of are there all the same.
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          std::uint_least32_t line = __builtin_LINE()) noexcept {
    return SourceLocation{file, line};
  }
  constexpr const char* file_name() const { return file_; }
  constexpr std::uint_least32_t line() const { return line_; }
  const char* file_;
  std::uint_least32_t line_;
};
#endif

// Most severe first; an entry is written when its level is at most the threshold.
enum class Level : int { kPanic = 0, kFatal, kError, kWarn, kInfo, kDebug, kTrace };

// "panic", "fatal", "error", "warning", "info", "debug", "trace"; "unknown" otherwise.
std::string_view LevelName(Level level);

using Time = std::chrono::system_clock::time_point;

// A field value. `int` is the default integer type; formatters decide which
// alternatives they render.
using Value = std::variant<std::monostate, std::string, bool, int, long, unsigned, unsigned long,
                           double, Time, platform::Error>;

struct Field {
  std::string key;
  Value value;
};
using Fields = std::vector<Field>;

struct Caller {
  std::string_view file;  // as the build recorded it
  std::uint_least32_t line = 0;
};

struct Entry {
  Level level = Level::kInfo;
  Time time;
  std::string_view message;
  std::span<const Field> fields;
  std::optional<Caller> caller;  // set only when the logger reports callers
};

// Turns an entry into the bytes of one line, appended to `out`.
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual void Format(const Entry& entry, std::string& out) = 0;
};

struct WriteResult {
  std::size_t count = 0;
  platform::Error error;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual WriteResult Write(std::string_view bytes) = 0;
};

// Writes to standard error with one write(2) per call (retried on short writes).
class StderrWriter final : public Writer {
 public:
  WriteResult Write(std::string_view bytes) override;
};

class Logger {
 public:
  // Standard error, the text formatter with time stamps, level info, no callers.
  Logger();

  void SetLevel(Level level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }
  Level GetLevel() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  bool Enabled(Level level) const {
    return static_cast<int>(level) <= level_.load(std::memory_order_relaxed);
  }

  void SetFormatter(std::unique_ptr<Formatter> formatter);
  void SetOutput(std::unique_ptr<Writer> output);
  void SetReportCaller(bool on);

  // Never throws: a formatter or writer that fails, or throws, costs the entry
  // and a report on standard error, never the caller.
  void Log(Level level, std::string_view message, std::span<const Field> fields = {},
           SourceLocation where = SourceLocation::current()) noexcept;

 private:
  std::atomic<int> level_;
  sync::Mutex mu_;  // also held through each format-and-write
  std::unique_ptr<Formatter> formatter_ GUARDED_BY(mu_);
  std::unique_ptr<Writer> output_ GUARDED_BY(mu_);
  bool report_caller_ GUARDED_BY(mu_) = false;
  std::string buffer_ GUARDED_BY(mu_);
};

// The process-wide logger.
Logger& StandardLogger();

// Shorthands for the process-wide logger.
void Error(std::string_view message, const Fields& fields = {},
           SourceLocation where = SourceLocation::current());
void Warn(std::string_view message, const Fields& fields = {},
          SourceLocation where = SourceLocation::current());
void Info(std::string_view message, const Fields& fields = {},
          SourceLocation where = SourceLocation::current());
void Debug(std::string_view message, const Fields& fields = {},
           SourceLocation where = SourceLocation::current());

}  // namespace platform::log
