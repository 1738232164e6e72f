// Follows the systemd journal (the system's, or the files of one directory)
// and hands over the identifier and the text of each new entry that matches.
//
//   platform::journal::Options options{.directory = "", .match = "SYSLOG_FACILITY=2"};
//   std::jthread t([&](std::stop_token stop) { platform::journal::Follow(options, sink, stop); });
//
// Starts after the last entry there is at start-up. libsystemd's sd-journal
// does the reading, so journal rotation and vacuuming are its business; the
// wait is on its descriptor (inotify), so an idle reader does not wake up.
// A journal that cannot be opened is tried again with back-off.
//
// Follow blocks on the calling thread until stop is requested; the sink is
// called on that thread only.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

namespace platform::journal {

class Sink {
 public:
  virtual ~Sink() = default;
  // SYSLOG_IDENTIFIER (empty when the entry has none) and MESSAGE.
  virtual void Record(std::string_view identifier, std::string_view message) = 0;
  // The journal became readable (`up`, `why` empty) or not (`why` in a line
  // of its own). Called once per change, not at every retry.
  virtual void State(bool up, std::string_view why) = 0;
  // An open or a read that failed; called at every attempt.
  virtual void ReadError() = 0;
};

struct Options {
  // Empty: the local system's journal.
  std::string directory;
  // A field match such as "SYSLOG_FACILITY=2"; empty: every entry.
  std::string match;
  std::chrono::milliseconds retry_first{500};
  std::chrono::milliseconds retry_max{30000};
};

void Follow(const Options& options, Sink& sink, std::stop_token stop);

}  // namespace platform::journal
