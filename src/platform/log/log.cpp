/*
 * Formats log entries and hands them to a writer, one at a time under mu_. Log tests the level
 * first without the lock, then stamps the time, formats into the shared buffer_ and writes it.
 * Failures are reported by writing straight to standard error, not through the logger, so a report
 * neither recurses nor waits for mu_.
 */
#include "platform/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/error/sys_error.h"
#include "platform/log/text_formatter.h"

namespace platform::log {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarn:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  // Reached only by a value outside the enum, such as static_cast<Level>(9).
  return "unknown";
}

WriteResult StderrWriter::Write(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Goes on after what was taken: if 10 of 25 bytes went out, the next call offers 15 from
    // offset 10.
    ssize_t n = ::write(STDERR_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The count tells how many bytes went out before the failure.
      return {done, platform::SysError("write", "/dev/stderr", errno)};
    }
    done += static_cast<std::size_t>(n);
  }
  return {done, {}};
}

Logger::Logger()
    : level_(static_cast<int>(Level::kInfo)),
      formatter_(std::make_unique<TextFormatter>()),
      output_(std::make_unique<StderrWriter>()) {}

void Logger::SetFormatter(std::unique_ptr<Formatter> formatter) {
  // Waits for a Log in progress, so the old formatter is not destroyed while it is formatting.
  sync::MutexLock lock(mu_);
  formatter_ = std::move(formatter);
}

void Logger::SetOutput(std::unique_ptr<Writer> output) {
  sync::MutexLock lock(mu_);
  output_ = std::move(output);
}

void Logger::SetReportCaller(bool on) {
  sync::MutexLock lock(mu_);
  report_caller_ = on;
}

namespace {

// The last resort when even building a report fails: fixed bytes, no
// allocation.
void ReportDropped() noexcept {
  constexpr std::string_view kText = "Failed to write to log, entry dropped\n";
  ssize_t ignored = ::write(STDERR_FILENO, kText.data(), kText.size());
  (void)ignored;
}

void Report(std::string_view prefix, std::string_view reason) noexcept {
  try {
    // Building the text can allocate and throw; an exception leaving this noexcept function would
    // end the process.
    StderrWriter().Write(fmt::format("{}{}\n", prefix, reason));
  } catch (...) {
    ReportDropped();
  }
}

}  // namespace

void Logger::Log(Level level, std::string_view message, std::span<const Field> fields,
                 SourceLocation where) noexcept {
  if (!Enabled(level)) return;
  try {
    // Taken before the lock, so the time is that of the call, and lines from several threads can
    // be written slightly out of time order.
    Entry entry{level, std::chrono::system_clock::now(), message, fields, std::nullopt};

    sync::MutexLock lock(mu_);
    if (report_caller_) entry.caller = Caller{where.file_name(), where.line()};
    // Formatters append, so the last entry has to go first; clearing normally keeps the capacity
    // for reuse.
    buffer_.clear();
    try {
      formatter_->Format(entry, buffer_);
    } catch (const std::exception& e) {
      // A formatter that cannot allocate must not take the caller down.
      Report("Failed to obtain reader, ", e.what());
      // The partly built line is not written, and the next Log clears it. An exception not derived
      // from std::exception goes to the outer handler instead.
      return;
    }
    WriteResult result = output_->Write(buffer_);
    if (result.error) {
      // The line the output refused follows its report, so it is not lost; one
      // write keeps the two together among other writers of standard error.
      std::string report = fmt::format("Failed to write to log, {}\n", result.error.message());
      report += buffer_;
      if (!buffer_.empty() && buffer_.back() != '\n') report += '\n';
      StderrWriter().Write(report);
    }
    // Keep one long line from pinning its buffer for the life of the process.
    if (buffer_.capacity() > 64 * 1024) std::string().swap(buffer_);
  } catch (const std::exception& e) {
    // Reached, for one, when the writer throws or the report above cannot be built. The lock is
    // already released by then, and the line itself is not repeated.
    Report("Failed to write to log, ", e.what());
  } catch (...) {
    ReportDropped();
  }
}

Logger& StandardLogger() {
  // Built on first use, and once even when threads race for it, so code that runs before main can
  // log as well.
  static Logger logger;
  return logger;
}

// The location is passed on explicitly in these shorthands: Log's own default would name the line
// of the call here, not that of the caller.
void Error(std::string_view message, const Fields& fields, SourceLocation where) {
  StandardLogger().Log(Level::kError, message, fields, where);
}
void Warn(std::string_view message, const Fields& fields, SourceLocation where) {
  StandardLogger().Log(Level::kWarn, message, fields, where);
}
void Info(std::string_view message, const Fields& fields, SourceLocation where) {
  StandardLogger().Log(Level::kInfo, message, fields, where);
}
void Debug(std::string_view message, const Fields& fields, SourceLocation where) {
  StandardLogger().Log(Level::kDebug, message, fields, where);
}

}  // namespace platform::log
