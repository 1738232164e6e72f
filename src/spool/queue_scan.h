// One pass over one queue directory: the count and size of its entries and,
// when asked, the ages of its messages, all from the same listing.
//
//   QueueStats s = ScanQueue(nullptr, "/var/spool/postfix/deferred",
//                            {.descend = true, .ages = true, .now = now});
//
// Memory stays constant in the number of files (with a pool, a few batches
// of entries are in flight at a time), and the stack a walk needs stays a few
// hundred bytes at any depth (the listing buffer is on the heap).
// Below the queue directory every level is opened relative to the one above
// it, never by path and never through a symbolic link, so a directory swapped
// for a link during the walk cannot lead it out of the queue. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/error/error.h"
#include "spool/dir_reader.h"
#include "spool/head_insight.h"
#include "spool/head_memo.h"
#include "spool/queue_file.h"
#include "spool/scan_pool.h"

namespace mailgauge::spool {

// Levels of hash subdirectories below a queue directory that are walked;
// Postfix itself hashes one level deep by default.
inline constexpr int kMaxHashDepth = 16;

struct QueueStats {
  std::int64_t count = 0;
  std::int64_t size = 0;
  platform::Error error;
  std::optional<MessageAges> ages;  // set when asked for and the listing succeeded
  // Set when asked for and the listing succeeded; shared, as scans are.
  std::shared_ptr<const HeavyHitters> domains;
  std::shared_ptr<const HeavyHitters> statuses;
};

struct ScanOptions {
  // Count only regular files, at every level of real subdirectories on the
  // same filesystem (never through a link), down to kMaxHashDepth. Without
  // it: every entry directly in the directory that is not a directory.
  bool descend = false;
  // Read the arrival time of each regular file; a file whose time record
  // cannot be read still counts.
  bool ages = false;
  ArrivalTime now{};
  // Read a bigger head of each regular file, for HeadInsight (its `now` is
  // the one above).
  InsightOptions insight{};
  // With `insight.statuses`: a file's statuses count only while this
  // directory holds a regular file of its name at the same place below it: a
  // delay log only while its message is deferred (Postfix hashes both alike).
  std::string statuses_if_in{};
  // What the heads gave (with `ages` or one kind of `insight`), remembered
  // between walks of this directory, so that an unchanged file is not opened
  // again. One memo per directory, used by one walk at a time.
  HeadMemo* memo = nullptr;
  // Hands the files of a big directory to this pool's threads in batches,
  // while the calling thread goes on listing. Not with a reader, nor with
  // `insight` but with a memo.
  ScanPool* pool = nullptr;
};

// Lists `dir` with `reader` (the operating system's listing when null). A
// listing that fails, even partway, yields 0, 0 and "error reading queue
// directory: <reason>"; so does an entry whose status cannot be read for any
// reason but its removal since the listing. A subdirectory that vanishes
// during the walk, or is replaced by a link or a file, is passed over like a
// removed entry.
QueueStats ScanQueue(const DirReader* reader, const std::string& dir, const ScanOptions& options);

}  // namespace mailgauge::spool
