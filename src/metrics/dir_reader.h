// Streaming directory listing: entries are visited one by one as the kernel
// returns them, so listing a huge directory needs no memory in proportion to it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace mailgauge::metrics {

// The status of one entry, taken without following a symbolic link.
struct FileInfo {
  bool is_dir = false;  // a real directory, never a link to one
  std::int64_t size = 0;
  bool is_regular = false;
  bool other_filesystem = false;  // lies on another filesystem than the listed directory
};

// One entry of a listing; valid only during the visit.
class DirEntry {
 public:
  virtual ~DirEntry() = default;
  virtual std::string_view Name() const = 0;
  // Whether the listing itself marks the entry as a directory.
  virtual bool IsDir() const = 0;
  // Fails when the entry has gone since it was listed (ENOENT), or its status
  // cannot be read (an error carrying the system's error number).
  virtual platform::Result<FileInfo> Info() const = 0;
  // Reads the first bytes of a regular file into `buf`, returning how many.
  virtual platform::Result<std::size_t> ReadHead(std::span<char> buf) const {
    (void)buf;
    return platform::Error("no file content in this listing");
  }
};

using DirVisitor = std::function<void(const DirEntry&)>;

// Lists `path`, calling `visit` for every entry but "." and "..". An error
// partway through is returned after the entries already visited.
using DirReader = std::function<platform::Error(const std::string& path, const DirVisitor& visit)>;

// The operating system's listing: getdents64 on the open directory and
// fstatat(AT_SYMLINK_NOFOLLOW) relative to it. Error texts name the operation
// and the path, as in "open /var/spool/postfix/hold: permission denied" or
// "lstat /var/spool/postfix/hold/4F2A1: permission denied".
// With `no_follow`, a symbolic link at `path` is refused rather than followed.
platform::Error ReadDir(const std::string& path, const DirVisitor& visit, bool no_follow = false);

}  // namespace mailgauge::metrics
