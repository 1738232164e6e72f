#include "metrics/dir_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "metrics/queue_file.h"
#include "platform/error/errno_text.h"

namespace mailgauge::metrics {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

class KernelEntry final : public DirEntry {
 public:
  KernelEntry(const std::string& dir, int dir_fd, dev_t dir_dev, const struct dirent64& d)
      : dir_(dir), dir_fd_(dir_fd), dir_dev_(dir_dev), d_(d) {}
  std::string_view Name() const override { return d_.d_name; }
  bool IsDir() const override { return d_.d_type == DT_DIR; }
  platform::Result<FileInfo> Info() const override {
    struct stat st {};
    if (::fstatat(dir_fd_, d_.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      int e = errno;
      return platform::Error::FromErrno(
          fmt::format("lstat {}/{}: {}", dir_, d_.d_name, platform::ErrnoText(e)), e);
    }
    return FileInfo{S_ISDIR(st.st_mode), static_cast<std::int64_t>(st.st_size), S_ISREG(st.st_mode),
                    st.st_dev != dir_dev_};
  }
  platform::Result<std::size_t> ReadHead(std::span<char> buf) const override {
    return metrics::ReadHead(dir_fd_, d_.d_name, buf);
  }

 private:
  const std::string& dir_;
  int dir_fd_;
  dev_t dir_dev_;
  const struct dirent64& d_;
};

}  // namespace

platform::Error ReadDir(const std::string& path, const DirVisitor& visit, bool no_follow) {
  Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0)));
  if (dir.get() < 0) {
    int e = errno;
    return platform::Error::FromErrno(fmt::format("open {}: {}", path, platform::ErrnoText(e)), e);
  }
  struct stat dir_st {};
  if (::fstat(dir.get(), &dir_st) != 0) {
    int e = errno;
    return platform::Error::FromErrno(fmt::format("fstat {}: {}", path, platform::ErrnoText(e)), e);
  }
  // Records of the kernel's layout, which glibc's dirent64 shares.
  alignas(struct dirent64) char buffer[32 * 1024];
  for (;;) {
    ssize_t n = ::getdents64(dir.get(), buffer, sizeof buffer);
    if (n < 0) {
      int e = errno;
      if (e == EINTR) continue;
      return platform::Error::FromErrno(
          fmt::format("readdirent {}: {}", path, platform::ErrnoText(e)), e);
    }
    if (n == 0) return {};
    for (ssize_t offset = 0; offset < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buffer + offset);
      offset += d->d_reclen;
      std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      visit(KernelEntry(path, dir.get(), dir_st.st_dev, *d));
    }
  }
}

}  // namespace mailgauge::metrics
