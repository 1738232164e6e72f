// Directory listings for the queue walk: a streaming seam (DirReader) that
// tests replace, and the operating system's listing (DirStream), which opens
// every level relative to the one above it.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/error/unique_fd.h"

namespace mailgauge::spool {

// The status of one entry, taken without following a symbolic link.
struct FileInfo {
  bool is_dir = false;  // a real directory, never a link to one
  std::int64_t size = 0;
  bool is_regular = false;
  bool other_filesystem = false;  // lies on another filesystem than the listed directory
  // Identity and change stamps, for remembering what the file gave.
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec mtime {};
  struct timespec ctime {};
};

struct FileHead {
  FileInfo info;
  std::optional<std::size_t> bytes;  // of the head, when it was read
};

class EntryBatch;

// One entry of a listing; valid only during the visit.
class DirEntry {
 public:
  virtual ~DirEntry() = default;
  virtual std::string_view Name() const = 0;
  // Whether the listing itself marks the entry as a directory.
  virtual bool IsDir() const = 0;
  // The path of the directory listed, when the listing knows it.
  virtual std::string_view DirPath() const { return {}; }
  // Fails when the entry has gone since it was listed (ENOENT), or its status
  // cannot be read (an error carrying the system's error number).
  virtual platform::Result<FileInfo> Info() const = 0;
  // Reads the first bytes of a regular file into `buf`, returning how many.
  virtual platform::Result<std::size_t> ReadHead(std::span<char> buf) const {
    (void)buf;
    return platform::Error("no file content in this listing");
  }
  // The status and, with a non-empty `buf`, the first bytes of a regular file
  // (a head that cannot be read is left unset). Fails as Info() does. By
  // default Info() and then ReadHead().
  virtual platform::Result<FileHead> InfoAndHead(std::span<char> buf) const;
  // Puts the entry aside in `batch` if the listing can and it is listed as
  // neither a directory nor of unknown type; says whether it did.
  virtual bool Defer(EntryBatch& batch) const {
    (void)batch;
    return false;
  }
};

using DirVisitor = std::function<void(const DirEntry&)>;

// Lists `path`, calling `visit` for every entry but "." and "..". An error
// partway through is returned after the entries already visited.
using DirReader = std::function<platform::Error(const std::string& path, const DirVisitor& visit)>;

// Says whether the listing goes on after this entry.
using DirStopper = std::function<bool(const DirEntry&)>;

// One directory open for listing with getdents64; entries are looked at with
// fstatat(AT_SYMLINK_NOFOLLOW) and read relative to its descriptor. Error
// texts name the operation and the path, as in
// "open /var/spool/postfix/hold: permission denied" or
// "lstat /var/spool/postfix/hold/4F2A1: permission denied".
// Move-only; thread-compatible.
class DirStream {
 public:
  // The queue directory itself, by its path.
  static platform::Result<DirStream> Open(const std::string& path);
  // The subdirectory `name` of this one, opened relative to this descriptor
  // and never through a symbolic link.
  platform::Result<DirStream> OpenChild(std::string_view name) const;

  // Lists the next entries into `buffer` (one of a few KiB at least), calling
  // `visit` for each but "." and ".."; when `visit` says stop, the next call
  // resumes after that entry. Returns false once the listing is over.
  platform::Result<bool> Read(std::span<char> buffer, const DirStopper& visit);

  const std::string& path() const { return path_; }
  dev_t device() const { return dev_; }
  // Puts `record`, a listing record of this stream's, aside in `batch` if the
  // batch is for this stream and has room.
  bool PutAside(EntryBatch& batch, std::span<const char> record) const;

 private:
  friend class EntryBatch;

  DirStream(platform::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  platform::Error TakeDevice();

  platform::UniqueFd fd_;
  std::string path_;
  dev_t dev_ = 0;
};

// Entries of one DirStream put aside during its listing, to be looked at
// later, on any thread, while the stream stays open (the batch keeps it).
// Move-only; thread-compatible.
class EntryBatch {
 public:
  explicit EntryBatch(std::shared_ptr<const DirStream> dir);
  // Empties the batch for the entries of `dir`.
  void Reset(std::shared_ptr<const DirStream> dir);

  bool Empty() const { return used_ == 0; }
  // Without room for one more entry.
  bool Full() const;
  // Calls `visit` for each entry, in the order they were put aside.
  void Visit(const DirVisitor& visit) const;

 private:
  friend class DirStream;
  void Append(std::span<const char> record);

  std::shared_ptr<const DirStream> dir_;
  std::unique_ptr<char[]> bytes_;
  std::size_t used_ = 0;
};

}  // namespace mailgauge::spool
