// Follows the systemd journal (the system's, or the files of one directory)
// and hands over each new entry that matches: its identifier, its text, and
// who wrote it, as the journal recorded it.
//
//   platform::journal::Options options{.directory = "", .match = "SYSLOG_FACILITY=2"};
//   std::jthread t([&](std::stop_token stop) { platform::journal::Follow(options, sink, stop); });
//
// Starts after the last entry there is at start-up. libsystemd's sd-journal
// does the reading, so journal rotation and vacuuming are its business; the
// wait is on its descriptor (inotify), so an idle reader does not wake up.
// A journal that cannot be opened is tried again with back-off; one with no
// journal files (an empty directory, or one that is no journal's) is down
// until files appear in it. After a failed read the journal is opened again
// and read on after the entry handed over last (its cursor): nothing is lost
// or handed over twice.
//
// Follow blocks on the calling thread until stop is requested; the sink is
// called on that thread only.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/source/source.h"

namespace platform::journal {

// One entry's fields; each empty when the entry has none. Valid during the
// call it is handed to.
struct Entry {
  std::string_view identifier;  // SYSLOG_IDENTIFIER
  std::string_view message;     // MESSAGE
  // Written by the journal itself from the writer's kernel credentials,
  // which the writer cannot set; on a journal forwarded from another host
  // they are what that host sent.
  std::string_view uid;  // _UID
  std::string_view pid;  // _PID
};

class Sink : public source::Sink {
 public:
  virtual void Record(const Entry& entry) = 0;
};

struct Options {
  // Empty: the local system's journal.
  std::string directory;
  // A field match such as "SYSLOG_FACILITY=2"; empty: every entry.
  std::string match;
  source::Backoff backoff;
};

void Follow(const Options& options, Sink& sink, std::stop_token stop);

}  // namespace platform::journal
