// Files the daemon reads at start-up.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "platform/error/error.h"
#include "platform/error/unique_fd.h"

namespace mailgauge::utils {

// True when the file status of `path` can be read (a dangling link is false).
bool FileExists(const std::string& path);

// A configuration file is a few hundred bytes; anything past this is a
// mistake that must not exhaust memory (think of /dev/zero).
inline constexpr std::size_t kMaxReadSize = 1 << 20;

// A file opened for reading; closed when it goes away. Not thread-safe.
class ReadOnlyFile {
 public:
  // Fails with "open <path>: <reason>". Directories open (their reads fail),
  // FIFOs and sockets are refused rather than waited on.
  static platform::Result<ReadOnlyFile> Open(const std::string& path);

  // The rest of the file, at most kMaxReadSize bytes; fails with
  // "read <path>: <reason>".
  platform::Result<std::string> ReadAll();

 private:
  ReadOnlyFile(platform::UniqueFd fd, std::string path)
      : fd_(std::move(fd)), path_(std::move(path)) {}
  platform::UniqueFd fd_;
  std::string path_;
};

// Open and ReadAll in one.
platform::Result<std::string> ReadFile(const std::string& path);

}  // namespace mailgauge::utils
