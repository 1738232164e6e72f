/*
 * Decodes the start of a queue file and sums up message ages. ReadHead() fills a buffer, and
 * ParseArrivalTime() and PendingDomains() each walk it from its first byte through NextRecord(),
 * which checks every length against the bytes left. The arrival times then go to MessageAges,
 * which keeps integer sums and separate buckets and makes them cumulative only in AsHistogram().
 */
#include "spool/queue_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "platform/error/sys_error.h"
#include "platform/error/unique_fd.h"

namespace mailgauge::spool {
namespace {

// `data` points into the head it was cut from, so it is valid only as long as that buffer.
struct Record {
  char type = 0;
  std::string_view data;
};

// Postfix itself refuses a length of more than 5 groups (a 32-bit int).
constexpr int kMaxLengthBytes = 5;

// The record at the start of `in`, which then starts after it.
platform::Result<Record> NextRecord(std::string_view& in) {
  // `in` moves on only when a whole record was read; after an error it is as it was.
  if (in.empty()) return platform::Error("queue file head ends before a record");
  Record r{in[0], {}};
  std::uint64_t len = 0;
  std::size_t pos = 1;
  for (int i = 0;; ++i) {
    if (i == kMaxLengthBytes) {
      return platform::Error(fmt::format("length field of record {:?} is longer than {} bytes",
                                         r.type, kMaxLengthBytes));
    }
    if (pos == in.size()) return platform::Error("queue file head ends inside a length field");
    auto b = static_cast<unsigned char>(in[pos++]);
    // Low group first: the bytes AC 02 give 0x2C + (2 << 7) = 300. Five groups make 35 bits, which
    // `len` holds without overflow.
    len |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) break;
  }
  // `pos` is at most in.size() here, so the subtraction cannot wrap, whatever length the file
  // claims.
  if (len > in.size() - pos) {
    return platform::Error(
        fmt::format("record {:?} of {} bytes does not fit the queue file head", r.type, len));
  }
  r.data = in.substr(pos, len);
  in.remove_prefix(pos + len);
  return r;
}

// Up to `max_digits` decimal digits at the start of `s`, which then starts
// after them.
bool TakeNumber(std::string_view& s, std::size_t max_digits, std::int64_t& out) {
  std::size_t n = 0;
  out = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
    // One digit too many fails the whole number instead of splitting it; `s` is then left where it
    // was.
    if (n == max_digits) return false;
    out = out * 10 + (s[n] - '0');
    ++n;
  }
  s.remove_prefix(n);
  return n > 0;
}

// "seconds" or "seconds microseconds", as Postfix writes it.
platform::Result<ArrivalTime> ParseTime(std::string_view data) {
  std::string_view s = data;
  std::int64_t seconds = 0;
  std::int64_t micros = 0;
  // 12 digits keep the microsecond count far inside 64 bits.
  bool ok = TakeNumber(s, 12, seconds);
  // Seconds alone are complete, with micros 0. The second number is a count and not a decimal
  // fraction: "100 5" is 100.000005 seconds. Anything after it fails the record.
  if (ok && !s.empty()) {
    ok = s[0] == ' ';
    s.remove_prefix(ok ? 1 : 0);
    ok = ok && TakeNumber(s, 6, micros) && s.empty();
  }
  if (!ok) {
    constexpr std::size_t kShown = 40;
    return platform::Error(
        fmt::format("time record {:?} is not \"seconds microseconds\"", data.substr(0, kShown)));
  }
  return ArrivalTime(std::chrono::seconds(seconds) + std::chrono::microseconds(micros));
}

}  // namespace

platform::Result<ArrivalTime> ParseArrivalTime(std::string_view head) {
  // `head` is this function's own view, so moving it on to the second record leaves the caller's
  // as it was.
  platform::Result<Record> first = NextRecord(head);
  if (!first.ok()) return first.error();
  if (first.value().type == 'T') return ParseTime(first.value().data);
  if (first.value().type != 'C') {
    return platform::Error(
        fmt::format("queue file starts with record {:?}, not 'C' or 'T'", first.value().type));
  }
  platform::Result<Record> second = NextRecord(head);
  if (!second.ok()) return second.error();
  if (second.value().type != 'T') {
    return platform::Error(
        fmt::format("record {:?} follows the sizes record, not 'T'", second.value().type));
  }
  return ParseTime(second.value().data);
}

platform::Error PendingDomains(std::string_view head, std::vector<std::string>& domains) {
  domains.clear();
  bool recipients = false;
  // Ends on any input: each record read takes at least two bytes off `head`, and running out of
  // them is an error.
  for (;;) {
    platform::Result<Record> r = NextRecord(head);
    if (!r.ok()) {
      domains.clear();
      return r.error();
    }
    char type = r.value().type;
    if (type == 'M') break;
    if (type == 'R') domains.push_back(DomainLabel(r.value().data));
    // Finished recipients count too, so a message with only `D` records succeeds with no domains,
    // while one with neither kind fails below.
    recipients = recipients || type == 'R' || type == 'D';
  }
  // Recipients taken from the headers (sendmail -t) follow the content,
  // beyond what is read: not knowing them is not having none.
  if (!recipients) return platform::Error("no recipient before the content");
  std::sort(domains.begin(), domains.end());
  // unique() drops only neighbours that are equal, hence the sort before it.
  domains.erase(std::unique(domains.begin(), domains.end()), domains.end());
  return {};
}

platform::Result<std::size_t> ReadHead(int dir_fd, const char* name, std::span<char> buf) {
  // Closed on every return below, as `fd` owns the descriptor.
  platform::UniqueFd fd(::openat(dir_fd, name, kOpenHeadFlags));
  if (!fd) return platform::SysError("open", name, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return platform::SysError("fstat", name, errno);
  if (!S_ISREG(st.st_mode)) return platform::Error(fmt::format("{} is not a regular file", name));
  return ReadOpenHead(fd.get(), name, buf);
}

platform::Result<std::size_t> ReadOpenHead(int fd, const char* name, std::span<char> buf) {
  std::size_t got = 0;
  // Goes round again only after EINTR: a read either fills `buf` or ends the loop. A result below
  // buf.size() is what ScanQueue's counter takes to mean that the head is the whole file. An empty
  // file gives 0, not an error.
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::SysError("read", name, errno);
    got += static_cast<std::size_t>(n);
    // Short of what was asked: a regular file's end, with no call to confirm it.
    if (n == 0 || got < buf.size()) break;
  }
  return got;
}

bool MessageAges::Add(ArrivalTime arrival) {
  // An arrival equal to `now_` counts, with age 0, so no age is negative.
  if (arrival > now_) return false;
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now_ - arrival).count();
  double age = std::chrono::duration<double>(now_ - arrival).count();
  ++count_;
  // An age of 2.5 s adds 2 here and 500000 to sum_micros_, which may grow past a second;
  // AsHistogram() carries the excess over.
  sum_seconds_ += micros / 1'000'000;
  sum_micros_ += micros % 1'000'000;
  oldest_ = std::min(oldest_, arrival);
  // The first bound not below the age: exactly 300 s falls under 300, a microsecond more under
  // 600. Past 76800 s no bucket is raised, and the message shows only in `count_`.
  auto bucket = std::lower_bound(kBounds.begin(), kBounds.end(), age);
  if (bucket != kBounds.end()) ++in_bucket_[static_cast<std::size_t>(bucket - kBounds.begin())];
  return true;
}

void MessageAges::Merge(const MessageAges& other) {
  count_ += other.count_;
  sum_seconds_ += other.sum_seconds_;
  sum_micros_ += other.sum_micros_;
  // An empty side holds ArrivalTime::max(), so it never wins here.
  oldest_ = std::min(oldest_, other.oldest_);
  for (std::size_t i = 0; i < kBounds.size(); ++i) in_bucket_[i] += other.in_bucket_[i];
}

double MessageAges::OldestAgeSeconds() const {
  // Without messages `oldest_` is still ArrivalTime::max(), which gives no meaningful age.
  if (count_ == 0) return 0;
  return std::chrono::duration<double>(now_ - oldest_).count();
}

platform::prom::Histogram MessageAges::AsHistogram() const {
  platform::prom::Histogram h;
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kBounds.size(); ++i) {
    // Each bucket takes in those below it: 2, 1, 0 come out as 2, 3, 3.
    cumulative += in_bucket_[i];
    h.buckets.emplace(kBounds[i], cumulative);
  }
  // Whole seconds held in the microseconds are carried first: 3 s and 2500000 µs give 5 + 0.5 =
  // 5.5.
  h.sum = static_cast<double>(sum_seconds_ + sum_micros_ / 1'000'000) +
          static_cast<double>(sum_micros_ % 1'000'000) / 1e6;
  h.count = count_;
  return h;
}

}  // namespace mailgauge::spool
