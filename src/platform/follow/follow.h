// Follows a text file the way tail -F does and hands over its lines.
//
//   class Counting : public platform::follow::Sink { ... };
//   std::jthread t([&](std::stop_token stop) { platform::follow::Follow(path, sink, stop); });
//
// Starts at the end of the file as it is at start-up; a file created later is
// read from its start, unless it is already larger than kMaxNewFile, which no
// rotation makes: then it is read from its end and the bytes skipped are
// handed to the sink once. Follows the file through rotation by rename and
// removal: the file that was under the name is read on, beside the new one,
// until nothing has been written to it for `drain` (the writer may take a
// moment to reopen). A truncated file (a size below the offset read,
// copytruncate) restarts at 0; what was written between the last read and the
// truncation is lost, inherently. A read that fails keeps its offset: the file
// is reopened, and read on from there when the name still holds the same
// file (device and inode). Waits on inotify (the files and their directory,
// and when the name is a symbolic link the directory of the file it names,
// resolved at each look: rotation renames the file there), with a slow poll
// when inotify is not available or the directory is missing: an idle
// follower does not wake up. A directory renamed away or removed is watched
// anew where the name is. A hole in the file (a size set past its end) is
// skipped, and handed to the sink like a new file too large; a run of 64
// zeros or more ends the line before it and is skipped. A line longer than kMaxLine is
// cut: its start is handed over with cut set, and reading resumes after its
// newline. Memory: a kMaxLine buffer,
// and at most one more per file being read.
//
// Follow blocks on the calling thread until stop is requested; the sink is
// called on that thread only. An exception from the sink costs the line it
// was handed, is said as the source going down, and reading goes on after
// back-off from the next line.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/source/source.h"

namespace platform::follow {

// Longer than any line a mail daemon writes; bounds the memory of a line.
inline constexpr std::size_t kMaxLine = 64 * 1024;
// A new file in the log's place larger than this did not come from a
// rotation (which starts an empty file, and a busy mail host writes a few
// MB/s to it); reading it from its start would hold the newest lines back
// for as long as it takes to read.
inline constexpr std::uint64_t kMaxNewFile = 256ULL * 1024 * 1024;
// How long a file that left the name is read on after its last write: a
// syslog daemon writes to the old file until it has been told to reopen
// (logrotate's postrotate), a second or more after the rename.
inline constexpr std::chrono::milliseconds kDrainQuiet{5000};

class Sink : public source::Sink {
 public:
  // One line without its newline; `cut`: longer than kMaxLine, this is its start.
  virtual void Line(std::string_view line, bool cut) = 0;
  // A new file too large to be read from its start (see kMaxNewFile) was
  // opened at its end, or a hole was skipped; `why` says so in a line of its
  // own.
  virtual void Skipped(std::uint64_t bytes, std::string_view why) = 0;
};

struct Options {
  // How often the file is looked at when inotify is not available.
  std::chrono::milliseconds poll{1000};
  // How long a missing file may stay missing before the source is down (the
  // moment between a rotation's rename and the new file).
  std::chrono::milliseconds grace{1000};
  // How long a file that left the name is read after its last write.
  std::chrono::milliseconds drain = kDrainQuiet;
  source::Backoff backoff;
  // How the files are read: read(2), or a test's stand-in that fails.
  using ReadFunc = ssize_t (*)(int fd, void* buffer, std::size_t size);
  ReadFunc read = ::read;
};

void Follow(const std::string& path, Sink& sink, std::stop_token stop, const Options& options = {});

}  // namespace platform::follow
