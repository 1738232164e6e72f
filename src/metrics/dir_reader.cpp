/*
 * Lists directories in batches through getdents64, into a buffer the caller supplies, and hands
 * each entry to a visitor that can stop the listing. A stream keeps its descriptor, path and
 * device number; entries and child directories are opened relative to the descriptor, while the
 * path serves the error messages.
 */
#include "metrics/dir_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "metrics/queue_file.h"
#include "platform/error/sys_error.h"

namespace mailgauge::metrics {
namespace {

// Borrows the stream and a record inside the read buffer, so it must not be kept beyond the
// visitor's call.
class KernelEntry final : public DirEntry {
 public:
  KernelEntry(const DirStream& dir, int dir_fd, const struct dirent64& d)
      : dir_(dir), dir_fd_(dir_fd), d_(d) {}
  std::string_view Name() const override { return d_.d_name; }
  bool IsDir() const override { return d_.d_type == DT_DIR; }
  platform::Result<FileInfo> Info() const override {
    struct stat st {};
    // Describes a symbolic link itself, not its target.
    if (::fstatat(dir_fd_, d_.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return platform::SysError("lstat", dir_.path() + "/" + d_.d_name, errno);
    }
    // A differing device number shows that something else is mounted on the entry.
    return FileInfo{S_ISDIR(st.st_mode), static_cast<std::int64_t>(st.st_size), S_ISREG(st.st_mode),
                    st.st_dev != dir_.device()};
  }
  platform::Result<std::size_t> ReadHead(std::span<char> buf) const override {
    return metrics::ReadHead(dir_fd_, d_.d_name, buf);
  }

 private:
  const DirStream& dir_;
  int dir_fd_;
  const struct dirent64& d_;
};

}  // namespace

platform::Result<DirStream> DirStream::Open(const std::string& path) {
  DirStream dir(platform::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), path);
  if (!dir.fd_) return platform::SysError("open", path, errno);
  if (platform::Error err = dir.TakeDevice()) return err;
  return dir;
}

platform::Result<DirStream> DirStream::OpenChild(std::string_view name) const {
  std::string child_path = path_ + "/" + std::string(name);
  // The name, NUL-terminated, at the end of the child's path.
  const char* relative = child_path.c_str() + path_.size() + 1;
  // O_NOFOLLOW makes a symbolic link fail to open, so a descent does not leave the tree through
  // one.
  platform::UniqueFd fd(
      ::openat(fd_.get(), relative, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return platform::SysError("open", child_path, errno);
  DirStream child(std::move(fd), std::move(child_path));
  if (platform::Error err = child.TakeDevice()) return err;
  return child;
}

platform::Error DirStream::TakeDevice() {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return platform::SysError("fstat", path_, errno);
  dev_ = st.st_dev;
  return {};
}

// Returns true when there may be more to read, false at the end of the directory.
platform::Result<bool> DirStream::Read(std::span<char> buffer, const DirStopper& visit) {
  ssize_t n;
  do {
    n = ::getdents64(fd_.get(), buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return platform::SysError("readdirent", path_, errno);
  for (ssize_t offset = 0; offset < n;) {
    // Records of the kernel's layout, which glibc's dirent64 shares.
    const auto* d = reinterpret_cast<const struct dirent64*>(buffer.data() + offset);
    offset += d->d_reclen;
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    // If the visitor stops at the batch's last record, no seek is needed: the descriptor already
    // stands behind it. Otherwise d_off, the position after this record, lets the next Read go on
    // with the following entry.
    if (!visit(KernelEntry(*this, fd_.get(), *d)) && offset < n) {
      // The rest of this batch is read again from where the listing stopped.
      if (::lseek(fd_.get(), d->d_off, SEEK_SET) < 0) {
        return platform::SysError("readdirent", path_, errno);
      }
      return true;
    }
  }
  // Zero bytes from the kernel mean the end.
  return n > 0;
}

}  // namespace mailgauge::metrics
