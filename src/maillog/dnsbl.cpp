/*
 * Extracts the blocklist names from main.cf and keeps them current, so that names found in log
 * lines can be mapped to a bounded set of label values. DnsblLists::Read parses the text into
 * names and notes, and Label looks a logged name up among them. DnsblConfig owns the current set:
 * its constructor reads the file, and Look, called with a growing clock, stats it now and then and
 * replaces the set when the file's stamp has changed.
 */
#include "maillog/dnsbl.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <span>

#include <fmt/format.h>

#include "maillog/parser_scan.h"
#include "platform/log/line_logger.h"
#include "platform/prom/live.h"
#include "utils/file.h"
#include "utils/main_cf.h"

namespace mailgauge::maillog {
namespace {

using namespace std::string_view_literals;

// The restrictions whose next word is a blocklist. permit_dnswl_client and
// permit_rhswl_client name allowlists, which reject nothing.
constexpr std::array kListRestrictions = {
    "reject_rbl_client"sv, "reject_rhsbl_client"sv,    "reject_rhsbl_sender"sv,
    "reject_rhsbl_helo"sv, "reject_rhsbl_recipient"sv, "reject_rhsbl_reverse_client"sv};

constexpr std::string_view kSites = "postscreen_dnsbl_sites";

// Postfix's list separators.
constexpr std::string_view kSeparators = " \t\r\n,";

// A DNS name with at least one dot: never `other`, nor a `$name`.
bool IsListName(std::string_view s) {
  return !s.empty() && s.size() <= 253 && s.front() != '.' &&
         s.find('.') != std::string_view::npos && std::all_of(s.begin(), s.end(), scan::IsHostChar);
}

// A site of main.cf, "domain=filter": the domain (Postfix logs no filter).
std::string_view Domain(std::string_view s) { return s.substr(0, s.find('=')); }

bool IsRestrictions(std::string_view name, std::span<const std::string_view> classes) {
  return (name.starts_with("smtpd_") && name.ends_with("_restrictions")) ||
         std::find(classes.begin(), classes.end(), name) != classes.end();
}

}  // namespace

DnsblLists DnsblLists::Read(std::string_view text, std::vector<std::string>* notes) {
  // With a null notes the same values are left out, but silently.
  DnsblLists l;
  bool capped = false;
  // One line per value left out, up to as many as there may be lists.
  std::size_t unnamed = 0;
  auto note = [&](std::string line) {
    if (notes) notes->push_back(std::move(line));
  };
  auto add = [&](std::string_view param, std::string_view word, std::string_view name) {
    if (!IsListName(name)) {
      if (++unnamed <= kMaxLists)
        note(
            fmt::format("maillog: main.cf {}: {} is not a DNS name ($names are not expanded); "
                        "rejects naming its list count as other",
                        param, word));
      return;
    }
    // Tested before the cap, so repeating a list that already has its place does not set off the
    // note about too many.
    if (std::find(l.names_.begin(), l.names_.end(), name) != l.names_.end()) return;
    if (l.names_.size() == kMaxLists) {
      if (!capped)
        note(
            fmt::format("maillog: main.cf names more than {} DNS blocklists; rejects naming "
                        "the others count as other",
                        kMaxLists));
      capped = true;
      return;
    }
    l.names_.emplace_back(name);
  };
  std::vector<std::pair<std::string, std::string>> params = utils::MainCfParameters(text);
  std::vector<std::string_view> classes;
  // A pass of its own, because a class may be defined above the parameter that declares it. The
  // views point into params, which must stay unchanged while classes is in use.
  for (const auto& [name, value] : params)
    if (name == "smtpd_restriction_classes") classes = scan::Words(value, kSeparators);
  for (const auto& [name, value] : params) {
    std::vector<std::string_view> words = scan::Words(value, kSeparators);
    if (name == kSites) {
      for (std::string_view site : words) {
        std::size_t star = site.find('*');
        if (star != std::string_view::npos) {
          int weight = 0;
          std::string_view w = site.substr(star + 1);
          auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), weight);
          if (ec == std::errc() && end == w.data() + w.size() && weight < 0) continue;
        }
        add(name, site, Domain(site.substr(0, star)));
      }
    } else if (IsRestrictions(name, classes)) {
      // Stops one short of the end, since a restriction in last place has no list after it.
      for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        if (std::find(kListRestrictions.begin(), kListRestrictions.end(), words[i]) ==
            kListRestrictions.end())
          continue;
        ++i;
        add(name, words[i], Domain(words[i]));
      }
    }
  }
  // With 70 such values, 64 get a line each and this one reports the other 6.
  if (unnamed > kMaxLists)
    note(fmt::format("maillog: main.cf: {} more values that are not DNS names are left out",
                     unnamed - kMaxLists));
  return l;
}

std::string_view DnsblLists::Label(std::string_view logged) const {
  // Returns the stored name, not the logged text, so the view is good until the set is replaced.
  // The match is exact, letter case included.
  for (const std::string& name : names_)
    if (name == logged) return name;
  return platform::prom::kOtherLabelValue;
}

bool DnsblConfig::Stamp::operator==(const Stamp& o) const {
  return device == o.device && inode == o.inode && size == o.size &&
         mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
         ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
}

DnsblConfig::DnsblConfig(std::string main_cf) : path_(std::move(main_cf)) {
  if (!path_.empty()) Read();
}

bool DnsblConfig::Look(std::int64_t now) {
  // After a look at 100, a call at 104 returns at once and one at 105 looks again. The time is
  // stored before reading, so a missing file is not tried more often.
  if (path_.empty() || now - last_look_ < kLookSeconds) return false;
  last_look_ = now;
  return Read();
}

bool DnsblConfig::Read() {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return false;  // no main.cf: the lists in force
  Stamp stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  // A default stamp has size -1, which no file has, so the first read gets past this test.
  if (stamp == stamp_) return false;
  // Stored before the read, so a file that fails is reported once and not tried again until it
  // changes.
  stamp_ = stamp;
  // Bounded and never waited on: a FIFO, /dev/zero or a huge file is refused.
  platform::Result<std::string> text = utils::ReadFile(path_);
  if (!text.ok()) {
    platform::log::PrintLine(
        fmt::format("maillog: {}; the DNS blocklists stay as they were", text.error().message()));
    return false;
  }
  std::vector<std::string> notes;
  lists_ = DnsblLists::Read(text.value(), &notes);
  for (const std::string& line : notes) platform::log::PrintLine(line);
  return true;
}

}  // namespace mailgauge::maillog
