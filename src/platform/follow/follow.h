// Follows a text file the way tail -F does and hands over its lines.
//
//   class Counting : public platform::follow::Sink { ... };
//   std::jthread t([&](std::stop_token stop) { platform::follow::Follow(path, sink, stop); });
//
// Starts at the end of the file as it is at start-up (a file created later is
// read from its start), and follows it through rotation by rename, truncation
// (a size below the offset read restarts at 0), removal and re-creation.
// Waits on inotify (the file and its directory), with a slow poll when
// inotify is not available: an idle follower does not wake up. A line longer
// than kMaxLine is cut: its start is handed over with cut set, and reading
// resumes after its newline. Memory stays under two kMaxLine buffers.
//
// Follow blocks on the calling thread until stop is requested; the sink is
// called on that thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>

namespace platform::follow {

// Longer than any line a mail daemon writes; bounds the memory of a line.
inline constexpr std::size_t kMaxLine = 64 * 1024;

class Sink {
 public:
  virtual ~Sink() = default;
  // One line without its newline; `cut`: longer than kMaxLine, this is its start.
  virtual void Line(std::string_view line, bool cut) = 0;
  // The file became readable (`up`, `why` empty) or not (`why` says why in a
  // line of its own). Called once per change, not at every retry.
  virtual void State(bool up, std::string_view why) = 0;
  // An open or a read that failed; called at every attempt.
  virtual void ReadError() = 0;
};

struct Options {
  // How often the file is looked at when inotify is not available.
  std::chrono::milliseconds poll{1000};
  // How long a missing file may stay missing before it counts as gone (the
  // moment between a rotation's rename and the new file).
  std::chrono::milliseconds grace{1000};
  // The first and the longest wait before trying an unreadable file again.
  std::chrono::milliseconds retry_first{500};
  std::chrono::milliseconds retry_max{30000};
};

void Follow(const std::string& path, Sink& sink, std::stop_token stop, const Options& options = {});

}  // namespace platform::follow
