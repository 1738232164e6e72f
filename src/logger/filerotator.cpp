#include "logger/filerotator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "platform/error/sys_error.h"

namespace mailgauge::logger {
namespace {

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

std::string_view FileType(mode_t mode) {
  if (S_ISDIR(mode)) return "directory";
  if (S_ISFIFO(mode)) return "named pipe";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISSOCK(mode)) return "socket";
  return "special file";
}

// Only a regular file is a log file: a named pipe without a reader would hold
// the logger, and every thread that logs, for good; a device must never be
// renamed away.
platform::Error NotRegular(const std::string& path, mode_t mode) {
  return platform::Error(fmt::format("open {}: not a regular file ({})", path, FileType(mode)));
}

// Opens `path` to append, never truncating, and says whether it made the file:
// O_EXCL tells a file made here from one another writer made meanwhile, which
// is appended to like any existing one. Non-blocking, so that a named pipe put
// in place of the file cannot hold the open.
int OpenToAppend(const std::string& path, bool& created) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags | O_EXCL, 0666);
  created = fd >= 0;
  if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), kFlags, 0666);
  return fd;
}

}  // namespace

FileRotator::FileRotator(std::string path, std::int64_t maxSize, std::chrono::nanoseconds maxAge,
                         Clock now)
    : basePath(std::move(path)),
      maxSize(maxSize),
      maxAge(maxAge),
      now(now ? std::move(now) : Clock(std::chrono::system_clock::now)) {}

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
    ssize_t n = ::write(current.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      platform::Error err = platform::SysError("write", basePath, n < 0 ? errno : EIO);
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
  // The offset is just past the bytes written, also in a file opened to
  // append.
  off_t end = ::lseek(current.get(), 0, SEEK_CUR);
  if (end < static_cast<off_t>(written)) return 0;
  off_t start = end - static_cast<off_t>(written);
  if (::ftruncate(current.get(), start) != 0) return 0;
  (void)::lseek(current.get(), start, SEEK_SET);
  return written;
}

platform::Error FileRotator::Close() {
  if (!current) return {};
  // The descriptor is gone even when close fails; keeping its number would
  // send later lines to whatever file reuses it.
  if (current.Close() != 0 && errno != EINTR) return platform::SysError("close", basePath, errno);
  return {};
}

void FileRotator::forgetUnlinked() {
  struct stat st;
  if (current && ::fstat(current.get(), &st) == 0 && st.st_nlink == 0) (void)Close();
}

platform::Error FileRotator::openCurrent() {
  bool created = false;
  platform::UniqueFd fd(OpenToAppend(basePath, created));
  if (!fd && errno == ENOENT) {
    // The directory was removed while the daemon ran: made again as at start.
    MakeDirs(DirName(basePath), 0755);
    fd.reset(OpenToAppend(basePath, created));
  }
  if (!fd) return platform::SysError("open", basePath, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return platform::SysError("stat", basePath, errno);
  if (!S_ISREG(st.st_mode)) return NotRegular(basePath, st.st_mode);
  // The flag only guarded the open: with it, a file under a mandatory lock or
  // on some FUSE file systems refuses a line (EAGAIN) instead of taking it a
  // moment later. F_SETFL sets exactly the status flags named.
  if (::fcntl(fd.get(), F_SETFL, O_APPEND) != 0) return platform::SysError("open", basePath, errno);
  current = std::move(fd);
  if (created) {
    // Also after a failed reopen in rotate(): the count of the file that was
    // moved aside would rotate this empty one straight away.
    size = 0;
    startTime = now();
  } else {
    size = st.st_size;
    startTime = ModTime(st);
  }
  return {};
}

platform::Error FileRotator::setupCurrent() {
  if (current) return {};
  // Looked at before opening, so that a device or a pipe is never opened.
  struct stat st;
  if (::stat(basePath.c_str(), &st) != 0) {
    if (errno != ENOENT) return platform::SysError("stat", basePath, errno);
  } else if (!S_ISREG(st.st_mode)) {
    return NotRegular(basePath, st.st_mode);
  }
  return openCurrent();
}

bool FileRotator::shouldRotate() const { return size > maxSize || now() - startTime > maxAge; }

platform::Error FileRotator::rotate() {
  // Closing first forgets the file whatever follows, so after a failed step
  // the next write opens the path afresh instead of failing for good.
  if (platform::Error err = Close()) return err;
  for (int n = keepFiles - 1; n >= 1; --n) {
    std::string from = getLogPath(n);
    struct stat st;
    if (::stat(from.c_str(), &st) != 0) continue;
    if (n == keepFiles - 1) {
      if (std::remove(from.c_str()) != 0) return platform::SysError("remove", from, errno);
    } else {
      std::string to = getLogPath(n + 1);
      if (::rename(from.c_str(), to.c_str()) != 0) {
        return platform::SysError("rename", from + " " + to, errno);
      }
    }
  }
  std::string first = getLogPath(1);
  if (::rename(basePath.c_str(), first.c_str()) != 0) {
    return platform::SysError("rename", basePath + " " + first, errno);
  }
  return openCurrent();
}

std::string FileRotator::getLogPath(int n) const { return fmt::format("{}.{}", basePath, n); }

}  // namespace mailgauge::logger
