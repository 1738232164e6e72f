// The DNS blocklists Postfix's own configuration names, the only values the
// `list` label takes: the lists of main.cf's reject_rbl_client and
// reject_rhsbl_* restrictions (in smtpd_*_restrictions and the restriction
// classes) and the sites of postscreen_dnsbl_sites. A name a log line gives
// that is none of them reads `other`, so a client's text never names a list.
//
//   std::vector<std::string> notes;
//   DnsblLists l = DnsblLists::Read(
//       "smtpd_recipient_restrictions = reject_rbl_client zen.spamhaus.org\n", &notes);
//   l.Label("zen.spamhaus.org");  // "zen.spamhaus.org"
//   l.Label("evil.example");      // "other"
//
// DnsblLists is thread-safe once built (const); DnsblConfig has one owner.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mailgauge::maillog {

class DnsblLists {
 public:
  // Past this many lists main.cf is not a sane configuration: the first ones
  // keep their labels, the rest read other.
  static constexpr std::size_t kMaxLists = 64;

  DnsblLists() = default;
  // The lists of main.cf's text, in its order, each once. What cannot be a
  // label (a `$name`, which is not expanded, or anything but a DNS name) is
  // left out, one line in `notes` each (past kMaxLists of them, one line for
  // the rest); so is what passes kMaxLists, said in one line.
  // Negative-weight sites of postscreen_dnsbl_sites are allowlists, not
  // blocklists, and are left out.
  static DnsblLists Read(std::string_view main_cf_text, std::vector<std::string>* notes);

  // The list `logged` names ("zen.spamhaus.org", as Postfix logs it: without
  // main.cf's "=filter"), or "other".
  std::string_view Label(std::string_view logged) const;
  const std::vector<std::string>& Names() const { return names_; }

 private:
  std::vector<std::string> names_;
};

// main.cf's lists, read at start and again when the file changes (device,
// inode, size, change and modification times), looked at no more than once
// per kLookSeconds. A file that cannot be read (said in one line per change)
// leaves the lists in force.
class DnsblConfig {
 public:
  static constexpr std::int64_t kLookSeconds = 5;

  // Reads `main_cf` now; an empty path names no file (no lists).
  explicit DnsblConfig(std::string main_cf);

  // At `now` (seconds of a clock that only grows): looks at the file when
  // kLookSeconds have passed since the last look, and reads it when it
  // changed. True when the lists were read again.
  bool Look(std::int64_t now);
  const DnsblLists& lists() const { return lists_; }

 private:
  struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    timespec mtime{}, ctime{};
    bool operator==(const Stamp& o) const;
  };
  bool Read();

  std::string path_;
  Stamp stamp_;
  std::int64_t last_look_ = INT64_MIN / 2;  // the first Look looks
  DnsblLists lists_;
};

}  // namespace mailgauge::maillog
