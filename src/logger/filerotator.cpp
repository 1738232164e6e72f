#include "logger/filerotator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "platform/error/errno_text.h"

namespace mailgauge::logger {
namespace {

platform::Error SystemError(std::string_view op, std::string_view path, int errnum) {
  return platform::Error::FromErrno(fmt::format("{} {}: {}", op, path, platform::ErrnoText(errnum)),
                                    errnum);
}

platform::log::Time ModTime(const struct stat& st) {
  return platform::log::Time(std::chrono::seconds(st.st_mtim.tv_sec) +
                             std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

std::string DirName(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Like `mkdir -p`: every missing directory on the way, each with `mode`.
void MakeDirs(const std::string& dir, mode_t mode) {
  for (std::size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    std::string prefix = dir.substr(0, slash);
    // Errors surface at the first write, which cannot open the file.
    (void)::mkdir(prefix.c_str(), mode);
    if (slash == std::string::npos) return;
  }
}

}  // namespace

FileRotator::FileRotator(std::string path, std::int64_t maxSize, std::chrono::nanoseconds maxAge,
                         Clock now)
    : basePath(std::move(path)),
      maxSize(maxSize),
      maxAge(maxAge),
      now(now ? std::move(now) : Clock(std::chrono::system_clock::now)) {}

FileRotator::~FileRotator() { (void)Close(); }

std::unique_ptr<FileRotator> NewFileRotator(std::string path, std::int64_t maxSize,
                                            std::chrono::nanoseconds maxAge,
                                            FileRotator::Clock now) {
  std::string dir = DirName(path);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) MakeDirs(dir, 0755);
  return std::make_unique<FileRotator>(std::move(path), maxSize, maxAge, std::move(now));
}

platform::log::WriteResult FileRotator::Write(std::string_view bytes) {
  forgetUnlinked();
  if (platform::Error err = setupCurrent()) return {0, err};
  if (shouldRotate()) {
    if (platform::Error err = rotate()) return {0, err};
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(current, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      platform::Error err = SystemError("write", basePath, n < 0 ? errno : EIO);
      // A failed write does not count towards the size, and leaves no part
      // of the line behind for the next one to be glued onto.
      return {done - undo(done), err};
    }
    done += static_cast<std::size_t>(n);
  }
  size += static_cast<std::int64_t>(done);
  return {done, {}};
}

std::size_t FileRotator::undo(std::size_t written) {
  if (written == 0) return 0;
  // The offset is just past the bytes written, also for a file opened to
  // append; a pipe or a device has none, and keeps what it was given.
  off_t end = ::lseek(current, 0, SEEK_CUR);
  if (end < static_cast<off_t>(written)) return 0;
  off_t start = end - static_cast<off_t>(written);
  if (::ftruncate(current, start) != 0) return 0;
  (void)::lseek(current, start, SEEK_SET);
  return written;
}

platform::Error FileRotator::Close() {
  if (current < 0) return {};
  // The descriptor is gone even when close fails; keeping its number would
  // send later lines to whatever file reuses it.
  int fd = std::exchange(current, -1);
  if (::close(fd) != 0 && errno != EINTR) return SystemError("close", basePath, errno);
  return {};
}

void FileRotator::forgetUnlinked() {
  struct stat st;
  if (current >= 0 && ::fstat(current, &st) == 0 && st.st_nlink == 0) (void)Close();
}

platform::Error FileRotator::openNew() {
  int fd = ::open(basePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0 && errno == ENOENT) {
    // The directory was removed while the daemon ran: made again as at start.
    MakeDirs(DirName(basePath), 0755);
    fd = ::open(basePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  }
  if (fd < 0) return SystemError("open", basePath, errno);
  current = fd;
  regular = true;
  // Also after a failed reopen in rotate(): the count of the file that was
  // moved aside would rotate this empty one straight away.
  size = 0;
  startTime = now();
  return {};
}

platform::Error FileRotator::setupCurrent() {
  if (current >= 0) return {};
  struct stat st;
  if (::stat(basePath.c_str(), &st) != 0) {
    if (errno != ENOENT) return SystemError("stat", basePath, errno);
    return openNew();
  }
  int fd = ::open(basePath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return SystemError("open", basePath, errno);
  current = fd;
  size = st.st_size;
  startTime = ModTime(st);
  regular = S_ISREG(st.st_mode);
  return {};
}

bool FileRotator::shouldRotate() const {
  return regular && (size > maxSize || now() - startTime > maxAge);
}

platform::Error FileRotator::rotate() {
  // Closing first forgets the file whatever follows, so after a failed step
  // the next write opens the path afresh instead of failing for good.
  if (platform::Error err = Close()) return err;
  for (int n = keepFiles - 1; n >= 1; --n) {
    std::string from = getLogPath(n);
    struct stat st;
    if (::stat(from.c_str(), &st) != 0) continue;
    if (n == keepFiles - 1) {
      if (std::remove(from.c_str()) != 0) return SystemError("remove", from, errno);
    } else {
      std::string to = getLogPath(n + 1);
      if (::rename(from.c_str(), to.c_str()) != 0) {
        return SystemError("rename", fmt::format("{} {}", from, to), errno);
      }
    }
  }
  std::string first = getLogPath(1);
  if (::rename(basePath.c_str(), first.c_str()) != 0) {
    return SystemError("rename", fmt::format("{} {}", basePath, first), errno);
  }
  return openNew();
}

std::string FileRotator::getLogPath(int n) const { return fmt::format("{}.{}", basePath, n); }

}  // namespace mailgauge::logger
