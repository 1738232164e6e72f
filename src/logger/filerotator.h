// The log file: appends lines to one file and, once it has grown past a size
// or an age limit, moves it aside as "<path>.1" (older ones shift up to
// ".4"; the oldest is removed) and starts an empty one.
//
//   auto rotator = NewFileRotator("/var/log/exporter.log", 10'000'000, std::chrono::hours(168));
//   platform::log::WriteResult r = rotator->Write("one line\n");
//
// The limits are tested before each write, so a file ends with the line that
// took it past a limit and nothing rotates while nothing is written. The file
// is only ever appended to, never emptied, so two writers of one path do not
// overwrite each other. A path that names anything but a regular file (a
// named pipe, a directory, a device) is refused at each write, without
// waiting on it. Every failure is returned to the caller and the next write
// starts afresh: a file that could not be opened, or whose rotation failed
// half-way, is reopened from the path, and a removed directory is made again.
// A line the file takes only in part (a full disk) is cut off again, so the
// file holds whole lines.
//
// Thread-compatible: the process logger serialises calls under its lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/error/unique_fd.h"
#include "platform/log/log.h"

namespace mailgauge::logger {

class FileRotator final : public platform::log::Writer {
 public:
  using Clock = std::function<platform::log::Time()>;

  // The files in a rotation, the current one included.
  static constexpr int kKeepFiles = 5;

  FileRotator(std::string path, std::int64_t maxSize, std::chrono::nanoseconds maxAge, Clock now);
  FileRotator(const FileRotator&) = delete;
  FileRotator& operator=(const FileRotator&) = delete;

  platform::log::WriteResult Write(std::string_view bytes) override;
  // Closes the current file, if any; the next write opens the path again.
  platform::Error Close();

 private:
  platform::Error setupCurrent();
  bool shouldRotate() const;
  platform::Error rotate();
  std::string getLogPath(int n) const;
  // Drops the current file when it no longer has a name (its directory or the
  // file itself was removed), so lines are not written where nobody sees them.
  void forgetUnlinked();
  // Opens `basePath` to append, making it (and its directory) when missing.
  platform::Error openCurrent();
  // Cuts the last `written` bytes off the current file; returns how many.
  std::size_t undo(std::size_t written);

  std::string basePath;
  std::int64_t maxSize;
  std::chrono::nanoseconds maxAge;
  platform::UniqueFd current;
  std::int64_t size = 0;
  platform::log::Time startTime;
  int keepFiles = kKeepFiles;
  Clock now;
};

// Creates the path's missing directories (mode 0755) and returns a rotator
// that opens the file at its first write; `now` replaces the clock in tests.
std::unique_ptr<FileRotator> NewFileRotator(std::string path, std::int64_t maxSize,
                                            std::chrono::nanoseconds maxAge,
                                            FileRotator::Clock now = {});

}  // namespace mailgauge::logger
