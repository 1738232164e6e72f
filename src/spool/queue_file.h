// Postfix queue files: the arrival time from a file's head, reading that head
// safely, and a fixed-memory summary of message ages.
//
//   char buf[kQueueFileHeadBytes];
//   platform::Result<std::size_t> n = ReadHead(dir_fd, "4F1A2B3C4D", buf);
//   MessageAges ages(Now());
//   if (n.ok()) {
//     if (auto t = ParseArrivalTime({buf, n.value()}); t.ok()) ages.Add(t.value());
//   }
//   platform::prom::Histogram h = ages.AsHistogram();
//
// A queue file is a sequence of records: a type byte, the data length in
// 7-bit groups (low group first, high bit set on all but the last byte), then
// the data. The arrival time is the data of the `T` record, "seconds
// microseconds" in decimal. It is the first record of a maildrop file and
// follows the `C` (sizes) record in the other queues.
//
// The recipients are `R` records among the envelope records that come before
// the `M` record, where the content starts; Postfix marks a recipient it has
// finished with in place by turning its `R` into `D`.
//
// Pure functions and a plain value type; thread-compatible.
#pragma once

#include <fcntl.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/prom/prom.h"
#include "platform/text/domain.h"

namespace mailgauge::spool {

using ArrivalTime = std::chrono::sys_time<std::chrono::microseconds>;

// Enough for the `C` and `T` records, which Postfix writes in well under 200
// bytes; the message content starts later and is never read.
inline constexpr std::size_t kQueueFileHeadBytes = 512;

// Enough for the envelope of a message with hundreds of recipients; a message
// whose envelope is longer counts under kUnknownDomain.
inline constexpr std::size_t kEnvelopeHeadBytes = 16 * 1024;

// The domain labels are the platform's, which the mail log shares.
using platform::text::DomainLabel;
using platform::text::kInvalidDomain;
using platform::text::kLocalDomain;
using platform::text::kMaxDomainBytes;
using platform::text::kOtherDomain;
using platform::text::kUnknownDomain;

// The arrival time in `head`, the first bytes of a queue file. Fails when the
// head ends inside a record, a length field runs past 5 bytes, the `T` record
// is not where Postfix puts it, or its data is not "seconds[ microseconds]".
platform::Result<ArrivalTime> ParseArrivalTime(std::string_view head);

// The distinct domains, as DomainLabel gives them and in byte order, of the
// recipients still pending in the envelope at the start of `head`, into
// `domains` (cleared first). Fails, leaving `domains` empty, when the head
// ends before the content starts, a record cannot be read, or no recipient,
// pending or done, comes before the content.
platform::Error PendingDomains(std::string_view head, std::vector<std::string>& domains);

// Reads at most `buf.size()` bytes from the start of `name`, opened relative
// to `dir_fd` without following a symbolic link and without blocking (a FIFO
// opens at once and is refused). Fails unless the file is a regular file.
// Opening a device node may have side effects, so call this only for entries
// the listing reports as regular files; the check after opening covers a file
// replaced in between.
platform::Result<std::size_t> ReadHead(int dir_fd, const char* name, std::span<char> buf);

// How ReadHead opens a file: never through a link, never blocking.
inline constexpr int kOpenHeadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// The rest of ReadHead: reads from `fd`, a regular file opened by the caller
// that has checked its type on the open descriptor; `name` for error texts.
platform::Result<std::size_t> ReadOpenHead(int fd, const char* name, std::span<char> buf);

// Running figures over the arrival times of one queue, in constant memory:
// count, sum of ages, the oldest arrival, and qshape's age buckets.
class MessageAges {
 public:
  // Upper bounds in seconds; +Inf is implied by the count.
  static constexpr std::array<double, 9> kBounds{300,  600,   1200,  2400, 4800,
                                                 9600, 19200, 38400, 76800};

  // Ages are measured from `now`, the time of the collection.
  explicit MessageAges(ArrivalTime now) : now_(now) {}

  // Adds one message. An arrival after `now` is left out (returns false): its
  // time record cannot be right.
  bool Add(ArrivalTime arrival);
  // Adds the messages of `other`, measured from the same `now`.
  void Merge(const MessageAges& other);

  std::uint64_t count() const { return count_; }
  // The age of the oldest message in seconds; 0 while count() is 0.
  double OldestAgeSeconds() const;
  // Cumulative buckets at kBounds, the sum of ages in seconds, and the count.
  platform::prom::Histogram AsHistogram() const;

 private:
  ArrivalTime now_;
  ArrivalTime oldest_ = ArrivalTime::max();
  std::uint64_t count_ = 0;
  // The sum of ages, whole seconds and the microseconds beside them: exact,
  // so it does not depend on the order of the messages.
  std::int64_t sum_seconds_ = 0;
  std::int64_t sum_micros_ = 0;
  std::array<std::uint64_t, kBounds.size()> in_bucket_{};  // not cumulative
};

}  // namespace mailgauge::spool
