#include "utils/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "platform/error/errno_text.h"

namespace mailgauge::utils {
namespace {

platform::Error Failure(std::string_view op, const std::string& path, int errnum) {
  return platform::Error::FromErrno(fmt::format("{} {}: {}", op, path, platform::ErrnoText(errnum)),
                                    errnum);
}

}  // namespace

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

platform::Result<ReadOnlyFile> ReadOnlyFile::Open(const std::string& path) {
  // Non-blocking, so that opening a FIFO cannot wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Failure("open", path, errno);
  ReadOnlyFile file(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Failure("open", path, errno);
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    return platform::Error(fmt::format("open {}: not a regular file", path));
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Failure("open", path, errno);
  }
  return file;
}

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

ReadOnlyFile::~ReadOnlyFile() {
  if (fd_ >= 0) ::close(fd_);
}

platform::Result<std::string> ReadOnlyFile::ReadAll() {
  std::string data;
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failure("read", path_, errno);
    }
    if (n == 0) return data;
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
