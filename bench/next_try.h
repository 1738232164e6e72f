// A deferred queue file's stamps as Postfix's queue manager leaves them: its
// atime and mtime set (by utime, in whole seconds) to the next delivery try,
// from minimal_backoff_time (300 s) ahead, more for an older message, up to
// maximal_backoff_time (4000 s). A spool made without them would hide what a
// scan does on a real deferred queue, whose mtimes all lie in the future.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <string>

namespace bench {

inline bool SetNextTry(const std::string& path, long age_seconds) {
  const struct timespec next = {::time(nullptr) + std::clamp(age_seconds, 300L, 4000L), 0};
  const struct timespec times[2] = {next, next};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

}  // namespace bench
