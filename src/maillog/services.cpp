#include "maillog/services.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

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

// No more names than a label family holds combinations: master.cf cannot be
// made to grow the vocabulary without bound.
constexpr std::size_t kMaxMasterNames = platform::prom::kMaxLabelCombinations;

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

bool IsName(std::string_view s) {
  return !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), IsNameChar);
}

}  // namespace

Services::Services() : names_(kPostfixNames.begin(), kPostfixNames.end()) {
  std::sort(names_.begin(), names_.end());
}

Services Services::Read(std::string_view text, std::string* warning) {
  Services s;
  std::size_t added = 0;
  while (!text.empty() && added < kMaxMasterNames) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // A comment, a blank line or the continuation of an entry.
    if (line.empty() || line[0] == '#' || line[0] == ' ' || line[0] == '\t') continue;
    std::string_view name = line.substr(0, line.find_first_of(" \t"));
    if (!IsName(name)) continue;
    if (name == platform::prom::kOtherLabelValue || name == kUnknown) {
      if (warning && warning->empty())
        *warning = "maillog: master.cf service \"" + std::string(name) +
                   "\" is a reserved label value; its lines are counted as other";
      continue;
    }
    s.names_.emplace_back(name);
    ++added;
  }
  std::sort(s.names_.begin(), s.names_.end());
  s.names_.erase(std::unique(s.names_.begin(), s.names_.end()), s.names_.end());
  return s;
}

Services Services::Load(std::string_view path) {
  std::string name(path);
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
  auto it = std::lower_bound(names_.begin(), names_.end(), name,
                             [](const std::string& a, std::string_view b) { return a < b; });
  return it != names_.end() && *it == name;
}

std::string_view Services::Label(std::string_view service) const {
  if (service == kUnknown) return service;
  std::size_t slash = service.find('/');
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
