// Points the process logger at memory for a test's lifetime: debug level,
// plain key=value lines without time stamps or callers. Restores the
// start-up form afterwards.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/log/log.h"
#include "platform/log/text_formatter.h"

namespace testsupport {

// The process logger as at start-up: standard error, info level, no callers.
inline void RestoreStartUpLogger() {
  platform::log::Logger& logger = platform::log::StandardLogger();
  logger.SetOutput(std::make_unique<platform::log::StderrWriter>());
  logger.SetFormatter(std::make_unique<platform::log::TextFormatter>());
  logger.SetReportCaller(false);
  logger.SetLevel(platform::log::Level::kInfo);
}

class LogCapture {
 public:
  LogCapture() {
    auto writer = std::make_unique<Writer>();
    writer_ = writer.get();
    platform::log::Logger& logger = platform::log::StandardLogger();
    logger.SetOutput(std::move(writer));
    logger.SetFormatter(std::make_unique<platform::log::TextFormatter>(
        platform::log::TextFormatter::Options{.disable_timestamp = true, .terminal = false}));
    logger.SetReportCaller(false);
    logger.SetLevel(platform::log::Level::kDebug);
  }
  ~LogCapture() { RestoreStartUpLogger(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const { return writer_->Text(); }

 private:
  class Writer final : public platform::log::Writer {
   public:
    platform::log::WriteResult Write(std::string_view bytes) override {
      std::lock_guard lock(mu_);
      text_.append(bytes);
      return {bytes.size(), {}};
    }
    std::string Text() const {
      std::lock_guard lock(mu_);
      return text_;
    }

   private:
    mutable std::mutex mu_;
    std::string text_;
  };
  Writer* writer_;  // owned by the logger until the destructor replaces it
};

}  // namespace testsupport
