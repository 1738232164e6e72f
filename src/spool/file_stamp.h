// The one rule by which the memo and the watch's tables tell that a file is
// still the one whose head they read.
//
//   FileStamp was = FileStamp::Of(seed, ino, size, mtime, ctime, settled);
//   ... later, from a new status of the same name:
//   if (was.Unchanged(FileStamp::Of(...))) { keep what the head gave }
//
// A file is unchanged while its inode, size, mtime and ctime are those it had
// when read, and its ctime was settled then: a second write within the
// filesystem's clock tick would leave every stamp alone. ctime counts because
// Postfix rewrites a recipient in place and then sets mtime to the next try;
// settling goes by ctime alone, as that mtime lies in the future.
//
// A rename moves only the ctime. Whoever saw the rename (the watch, matching
// its two halves) may ask SameFile() and carry what was read to the new name
// with Moved(), which keeps whether the read was settled.
#pragma once

#include <cstdint>
#include <ctime>

#include "spool/mix.h"

namespace mailgauge::spool {

class FileStamp {
 public:
  constexpr FileStamp() = default;
  static FileStamp Of(std::uint64_t seed, std::uint64_t ino, std::int64_t size,
                      const struct timespec& mtime, const struct timespec& ctime, bool settled) {
    std::uint64_t h = Mix64(seed ^ ino);
    h = Mix64(h ^ static_cast<std::uint64_t>(size));
    h = Mix64(h ^ static_cast<std::uint64_t>(Ns(mtime)));
    const std::uint64_t c = Mix64(seed ^ static_cast<std::uint64_t>(Ns(ctime)));
    // Never 0: the identity's lowest bit is always set.
    return FileStamp((static_cast<std::uint32_t>(h >> 32) & kIdentity) | kIdentityFloor |
                     (static_cast<std::uint32_t>(c >> 32) & kWhen) | (settled ? kSettled : 0));
  }
  static constexpr FileStamp FromBits(std::uint32_t bits) { return FileStamp(bits); }

  std::uint32_t bits() const { return bits_; }
  // 0: nothing read to compare with.
  bool empty() const { return bits_ == 0; }
  // Whether the file's ctime was older than the settle time when stamped.
  bool settled() const { return (bits_ & kSettled) != 0; }
  // Whether `now` shows the file as it was read, the read having been settled.
  bool Unchanged(FileStamp now) const { return bits_ == now.bits_ && (bits_ & kSettled) != 0; }
  // Whether `now` is the same file as read, its ctime apart.
  bool SameFile(FileStamp now) const { return (bits_ & kIdentity) == (now.bits_ & kIdentity); }
  // What was read, as stamped under its new name `now`.
  FileStamp Moved(FileStamp now) const {
    return FileStamp((now.bits_ & ~kSettled) | (bits_ & kSettled));
  }

 private:
  static constexpr std::uint32_t kIdentity = 0xFFFFFF00;  // inode, size, mtime
  static constexpr std::uint32_t kIdentityFloor = 0x100;
  static constexpr std::uint32_t kWhen = 0xFE;  // ctime
  static constexpr std::uint32_t kSettled = 1;

  constexpr explicit FileStamp(std::uint32_t bits) : bits_(bits) {}
  static std::int64_t Ns(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  }

  std::uint32_t bits_ = 0;
};

}  // namespace mailgauge::spool
