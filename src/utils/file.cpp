/*
 * Opens a file read-only, refuses FIFOs and sockets, and reads what is left of the file into a
 * string under a fixed cap. ReadFile chains Open and ReadAll and passes on the error of the one
 * that failed.
 */
#include "utils/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "platform/error/sys_error.h"

namespace mailgauge::utils {

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

platform::Result<ReadOnlyFile> ReadOnlyFile::Open(const std::string& path) {
  // Non-blocking, so that opening a FIFO cannot wait for a writer.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return platform::SysError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return platform::SysError("open", path, errno);
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    return platform::Error(fmt::format("open {}: not a regular file", path));
  }
  // F_SETFL replaces the whole set of status flags, so the current ones are fetched and only
  // O_NONBLOCK, needed for the open alone, is cleared.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return platform::SysError("open", path, errno);
  }
  return ReadOnlyFile(std::move(fd), path);
}

platform::Result<std::string> ReadOnlyFile::ReadAll() {
  std::string data;
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::SysError("read", path_, errno);
    }
    if (n == 0) return data;
    // Tested before the append, so data stays within the cap: 1048576 bytes in all are returned,
    // one more fails.
    if (data.size() + static_cast<std::size_t>(n) > kMaxReadSize) {
      return platform::Error(
          fmt::format("read {}: file larger than {} bytes", path_, kMaxReadSize));
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
}

platform::Result<std::string> ReadFile(const std::string& path) {
  platform::Result<ReadOnlyFile> file = ReadOnlyFile::Open(path);
  if (!file.ok()) return file.error();
  return file.value().ReadAll();
}

}  // namespace mailgauge::utils
