/*
 * Builds the set of names the service label may carry, and the labels that delivery agents log
 * under. Load reads master.cf and hands its text to Read, which starts from the built-in names,
 * adds one per usable entry and derives a delivery label from each entry that runs an agent. Label
 * then checks a service against the sorted names, and everything outside them becomes the reserved
 * other value. Names must be sorted before Label or Known is called, since the lookup is a binary
 * search.
 */
#include "maillog/services.h"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "maillog/parser_scan.h"
#include "platform/log/line_logger.h"
#include "platform/prom/live.h"
#include "utils/file.h"

namespace mailgauge::maillog {
namespace {

using namespace std::string_view_literals;

// The label of lines whose syslog form cannot be read.
constexpr std::string_view kUnknown = "unknown";

// Daemons of daemon_directory, commands, and the service names of the
// master.cf Postfix installs (a delivery agent logs under its service name
// when master.cf runs it as "error" for "retry").
constexpr std::array kPostfixNames = {"anvil"sv,
                                      "bounce"sv,
                                      "cleanup"sv,
                                      "defer"sv,
                                      "discard"sv,
                                      "dnsblog"sv,
                                      "error"sv,
                                      "flush"sv,
                                      "lmtp"sv,
                                      "local"sv,
                                      "mailq"sv,
                                      "master"sv,
                                      "newaliases"sv,
                                      "nqmgr"sv,
                                      "oqmgr"sv,
                                      "pickup"sv,
                                      "pipe"sv,
                                      "postalias"sv,
                                      "postcat"sv,
                                      "postconf"sv,
                                      "postdrop"sv,
                                      "postfix"sv,
                                      "postfix-script"sv,
                                      "postfix-tls-script"sv,
                                      "postfix-wrapper"sv,
                                      "postkick"sv,
                                      "postlock"sv,
                                      "postlog"sv,
                                      "postlogd"sv,
                                      "postmap"sv,
                                      "postmulti"sv,
                                      "postmulti-script"sv,
                                      "postqueue"sv,
                                      "postscreen"sv,
                                      "postsuper"sv,
                                      "proxymap"sv,
                                      "proxywrite"sv,
                                      "qmgr"sv,
                                      "qmqpd"sv,
                                      "relay"sv,
                                      "retry"sv,
                                      "rewrite"sv,
                                      "scache"sv,
                                      "sendmail"sv,
                                      "showq"sv,
                                      "smtp"sv,
                                      "smtpd"sv,
                                      "smtps"sv,
                                      "spawn"sv,
                                      "submission"sv,
                                      "submissions"sv,
                                      "tlsmgr"sv,
                                      "tlsproxy"sv,
                                      "trace"sv,
                                      "trivial-rewrite"sv,
                                      "verify"sv,
                                      "virtual"sv};

// The programs that write a recipient's status= record.
constexpr std::array kDeliveryAgents = {"discard"sv, "error"sv, "lmtp"sv,   "local"sv,
                                        "pipe"sv,    "smtp"sv,  "virtual"sv};

// The part of the program name an agent logs under, between the first '/' of
// its syslog_name and its own name: "relay" for postfix/$service_name in
// the entry "relay"; empty without a syslog_name of that form.
std::string SyslogService(std::span<const std::string_view> args, std::string_view entry) {
  std::string service;
  // The last syslog_name wins, even one without a slash, which clears what an earlier one set.
  // Stopping one short of the end ensures that "-o" has an argument to look at.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "-o" || !args[i + 1].starts_with("syslog_name=")) continue;
    std::string_view value = args[i + 1].substr(std::string_view("syslog_name=").size());
    std::size_t slash = value.find('/');
    service.clear();
    if (slash == std::string_view::npos) continue;
    value.remove_prefix(slash + 1);
    // The variable is expanded only when it is all that follows the slash. In
    // "postfix/out-$service_name" it stays as written, and Read later drops that label because '$'
    // cannot be part of a known name.
    for (std::string_view var : {"$service_name"sv, "${service_name}"sv}) {
      if (value == var) value = entry;
    }
    service = value;
  }
  return service;
}

// No more names than a label family holds combinations: master.cf cannot be
// made to grow the vocabulary without bound.
constexpr std::size_t kMaxMasterNames = platform::prom::kMaxLabelCombinations;

bool IsName(std::string_view s) {
  return !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), scan::IsHostChar);
}

}  // namespace

// Without a master.cf each agent counts under its own name. Sorting here means the lookup does not
// depend on the order of the table above.
Services::Services()
    : names_(kPostfixNames.begin(), kPostfixNames.end()),
      delivery_(kDeliveryAgents.begin(), kDeliveryAgents.end()) {
  std::sort(names_.begin(), names_.end());
}

Services Services::Read(std::string_view text, std::string* warning) {
  Services s;
  // The default agent labels go: from here on, only agents that some entry runs are listed,
  // possibly none.
  s.delivery_.clear();
  std::size_t added = 0;
  // One entry: its first line and the lines that continue it.
  std::string entry;
  // Handles the entry gathered so far. The words are views into `entry`, so whatever outlives this
  // call is copied into strings.
  auto take = [&] {
    std::vector<std::string_view> words = scan::Words(entry, " \t");
    if (words.empty() || !IsName(words.front())) return;
    std::string_view name = words.front();
    if (name == platform::prom::kOtherLabelValue || name == kUnknown) {
      // Only the first reserved name is reported; later ones are skipped silently.
      if (warning && warning->empty())
        *warning = "maillog: master.cf service \"" + std::string(name) +
                   "\" is a reserved label value; its lines are counted as other";
      return;
    }
    s.names_.emplace_back(name);
    ++added;
    // An entry is service, type, private, unpriv, chroot, wakeup, maxproc and then the command, at
    // index 7. "relay unix - - n - - smtp -o syslog_name=postfix/$service_name" gives the label
    // "relay/smtp"; without the option it gives "smtp". An entry that runs something else still
    // adds its name.
    constexpr std::size_t kCommand = 7;
    if (words.size() <= kCommand || std::find(kDeliveryAgents.begin(), kDeliveryAgents.end(),
                                              words[kCommand]) == kDeliveryAgents.end())
      return;
    std::string service = SyslogService(std::span(words).subspan(kCommand + 1), name);
    std::string agent(words[kCommand]);
    s.delivery_.push_back(service.empty() ? agent : service + "/" + agent);
  };
  // `added` counts entries, including repeated names such as smtp for both inet and unix, so the
  // bound applies before duplicates are removed.
  while (!text.empty() && added < kMaxMasterNames) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    std::size_t first = line.find_first_not_of(" \t");
    // Blank lines and comments are skipped without ending the entry, so a continuation line after
    // them still belongs to it.
    if (first == std::string_view::npos || line[first] == '#') continue;
    // A line that starts with a blank continues the entry before it; with no entry yet, it is
    // ignored.
    if (first > 0) {
      if (!entry.empty()) entry.append(" ").append(line);
      continue;
    }
    // A new entry's first line shows that the previous one is complete. On the first round `entry`
    // is empty and nothing is taken.
    take();
    entry.assign(line);
  }
  // The last entry has no successor to trigger it. When the loop stopped at the limit, the entry
  // just begun is left out.
  if (added < kMaxMasterNames) take();
  // Sorted first because the label check below searches these names. That check waits until all
  // entries are read, since a syslog_name may refer to a service defined further down.
  std::sort(s.names_.begin(), s.names_.end());
  s.names_.erase(std::unique(s.names_.begin(), s.names_.end()), s.names_.end());
  // Only labels the family can carry: a syslog_name naming no known service
  // reads other.
  std::erase_if(s.delivery_, [&](const std::string& label) { return s.Label(label) != label; });
  std::sort(s.delivery_.begin(), s.delivery_.end());
  s.delivery_.erase(std::unique(s.delivery_.begin(), s.delivery_.end()), s.delivery_.end());
  return s;
}

Services Services::Load(std::string_view path) {
  std::string name(path);
  // A missing file is an ordinary case and prints nothing, unlike a failed read below.
  if (!utils::FileExists(name)) return Services();
  // Bounded and never waited on: a FIFO, /dev/zero or a huge file is refused.
  platform::Result<std::string> text = utils::ReadFile(name);
  if (!text.ok()) {
    platform::log::PrintLine(fmt::format("maillog: {}; only Postfix's own service names are known",
                                         text.error().message()));
    return Services();
  }
  std::string warning;
  Services s = Read(text.value(), &warning);
  if (!warning.empty()) platform::log::PrintLine(warning);
  return s;
}

bool Services::Known(std::string_view name) const {
  // The comparator takes a string and a view, so a lookup builds no temporary string.
  auto it = std::lower_bound(names_.begin(), names_.end(), name,
                             [](const std::string& a, std::string_view b) { return a < b; });
  return it != names_.end() && *it == name;
}

std::string_view Services::Label(std::string_view service) const {
  // Passed before the lookup, since Read keeps this value out of the names.
  if (service == kUnknown) return service;
  std::size_t slash = service.find('/');
  // One or two parts are accepted: "submission/smtpd" needs both names known, and "a/b/smtpd" is
  // other whatever its parts are. The result may be a view into `service`, so it must not outlive
  // the caller's text.
  if (slash == std::string_view::npos) {
    if (Known(service)) return service;
  } else if (std::string_view last = service.substr(slash + 1);
             last.find('/') == std::string_view::npos && Known(service.substr(0, slash)) &&
             Known(last)) {
    return service;
  }
  return platform::prom::kOtherLabelValue;
}

}  // namespace mailgauge::maillog
