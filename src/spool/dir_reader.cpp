/*
 * Lists a directory in batches of kernel records and shows each record to a visitor as an entry
 * whose status and content are fetched only on request. Those lookups go by name relative to the
 * open descriptor, so they reach the same directory even if its path is renamed meanwhile. An
 * entry borrows the record and the stream, so one wanted after the visit must be deferred: its raw
 * record is copied into a batch that shares ownership of the stream, and a later visit rebuilds
 * the entry from it.
 */
#include "spool/dir_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/error/sys_error.h"
#include "spool/queue_file.h"

namespace mailgauge::spool {
namespace {

// About 500 entries of Postfix's queue file names.
constexpr std::size_t kBatchBytes = 16 * 1024;

class KernelEntry final : public DirEntry {
 public:
  KernelEntry(const DirStream& dir, int dir_fd, const struct dirent64& d)
      : dir_(dir), dir_fd_(dir_fd), d_(d) {}
  std::string_view Name() const override { return d_.d_name; }
  bool IsDir() const override { return d_.d_type == DT_DIR; }
  std::string_view DirPath() const override { return dir_.path(); }
  platform::Result<FileInfo> Info() const override {
    struct stat st {};
    if (::fstatat(dir_fd_, d_.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return platform::SysError("lstat", dir_.path() + "/" + d_.d_name, errno);
    }
    return Of(st);
  }
  platform::Result<std::size_t> ReadHead(std::span<char> buf) const override {
    return spool::ReadHead(dir_fd_, d_.d_name, buf);
  }
  // Listed as a regular file: one open, and the status from the open file,
  // which is read only if it still is a regular file (a FIFO or device swapped
  // in meanwhile opens without blocking and is never read).
  platform::Result<FileHead> InfoAndHead(std::span<char> buf) const override {
    // An entry of unknown type takes the slower path, which learns from the status whether the
    // file is regular before opening it.
    if (buf.empty() || d_.d_type != DT_REG) return DirEntry::InfoAndHead(buf);
    platform::UniqueFd fd(::openat(dir_fd_, d_.d_name, kOpenHeadFlags));
    // Gone, a link now, or not to be opened: as its status says.
    if (!fd) return DirEntry::InfoAndHead({});
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      return platform::SysError("fstat", dir_.path() + "/" + d_.d_name, errno);
    }
    FileHead out{Of(st), std::nullopt};
    if (out.info.is_regular) {
      platform::Result<std::size_t> n = ReadOpenHead(fd.get(), d_.d_name, buf);
      if (n.ok()) out.bytes = n.value();
    }
    return out;
  }
  bool Defer(EntryBatch& batch) const override {
    if (d_.d_type == DT_DIR || d_.d_type == DT_UNKNOWN) return false;
    return dir_.PutAside(batch, {reinterpret_cast<const char*>(&d_), d_.d_reclen});
  }

 private:
  FileInfo Of(const struct stat& st) const {
    return {S_ISDIR(st.st_mode), static_cast<std::int64_t>(st.st_size),
            S_ISREG(st.st_mode), st.st_dev != dir_.device(),
            st.st_dev,           st.st_ino,
            st.st_mtim,          st.st_ctim};
  }

  const DirStream& dir_;
  int dir_fd_;
  const struct dirent64& d_;
};

}  // namespace

platform::Result<FileHead> DirEntry::InfoAndHead(std::span<char> buf) const {
  platform::Result<FileInfo> info = Info();
  if (!info.ok()) return info.error();
  FileHead out{info.value(), std::nullopt};
  if (!buf.empty() && out.info.is_regular) {
    platform::Result<std::size_t> n = ReadHead(buf);
    if (n.ok()) out.bytes = n.value();
  }
  return out;
}

bool DirStream::PutAside(EntryBatch& batch, std::span<const char> record) const {
  // Addresses are compared, so the stream being listed must be the very object the batch owns; a
  // refused entry has to be handled during the visit.
  if (batch.dir_.get() != this || batch.Full()) return false;
  batch.Append(record);
  return true;
}

EntryBatch::EntryBatch(std::shared_ptr<const DirStream> dir)
    : dir_(std::move(dir)), bytes_(new char[kBatchBytes]) {}

void EntryBatch::Reset(std::shared_ptr<const DirStream> dir) {
  dir_ = std::move(dir);
  used_ = 0;
}

// A whole dirent64 bounds the next record: at 280 bytes on 64-bit Linux, the batch is full once
// more than 16104 of its 16384 bytes are used. Append relies on this and copies without a check.
bool EntryBatch::Full() const { return kBatchBytes - used_ < sizeof(struct dirent64); }

void EntryBatch::Append(std::span<const char> record) {
  std::memcpy(bytes_.get() + used_, record.data(), record.size());
  used_ += record.size();
}

void EntryBatch::Visit(const DirVisitor& visit) const {
  for (std::size_t offset = 0; offset < used_;) {
    const auto* d = reinterpret_cast<const struct dirent64*>(bytes_.get() + offset);
    offset += d->d_reclen;
    visit(KernelEntry(*dir_, dir_->fd_.get(), *d));
  }
}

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
  platform::UniqueFd fd(
      ::openat(fd_.get(), relative, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return platform::SysError("open", child_path, errno);
  // The path is moved only now: relative points into child_path, which openat and the error text
  // still need.
  DirStream child(std::move(fd), std::move(child_path));
  if (platform::Error err = child.TakeDevice()) return err;
  return child;
}

// Must run before a stream is handed out: entries are compared with dev_ to tell mounts, and while
// it is 0 they would pass for another filesystem.
platform::Error DirStream::TakeDevice() {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return platform::SysError("fstat", path_, errno);
  dev_ = st.st_dev;
  return {};
}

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
    // Stopping at the last record of the batch needs no seek, as the descriptor already stands
    // past it.
    if (!visit(KernelEntry(*this, fd_.get(), *d)) && offset < n) {
      // The rest of this batch is read again from where the listing stopped.
      if (::lseek(fd_.get(), d->d_off, SEEK_SET) < 0) {
        return platform::SysError("readdirent", path_, errno);
      }
      return true;
    }
  }
  // A batch holding only "." and ".." still counts as progress; the listing is over when the
  // kernel returns no bytes.
  return n > 0;
}

}  // namespace mailgauge::spool
