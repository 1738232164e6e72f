/*
 * Reports whether the Postfix master runs and which version it is. On each scrape Collect reads
 * the pid file under the spool, probes that pid, and sends the up gauge, plus the info gauge once
 * a version is known. The version arrives through SetVersion, while PostconfVersion can obtain one
 * by running postconf; both accept only what IsPostfixVersion does. The mutex guards the version
 * and the last reason for being down, which are the state kept between scrapes.
 */
#include "metrics/master.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "platform/error/sys_error.h"
#include "platform/error/unique_fd.h"
#include "platform/log/line_logger.h"
#include "platform/process/run.h"
#include "utils/file.h"
#include "utils/main_cf.h"

namespace mailgauge::metrics {
namespace prom = platform::prom;

namespace {

// Compared by range, as std::isdigit is undefined for negative char values.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsSuffixChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' ||
         c == '-' || c == '+' || c == '~';
}

// postconf prints one line; a slow or chatty one is not waited for.
constexpr std::size_t kMaxPostconfOutput = 256;
constexpr std::chrono::milliseconds kPostconfTimeout{3000};
// Postfix's command_directory when main.cf does not set one.
constexpr std::string_view kDefaultCommandDirectory = "/usr/sbin";

}  // namespace

// Accepts a regular file holding optional leading spaces, a positive decimal and exactly one
// newline; anything else is an error that says why.
platform::Result<pid_t> ReadPidFile(const std::string& path) {
  // Non-blocking: a FIFO put in its place must not stall the scrape.
  platform::UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return platform::SysError("open", path, errno);
  struct stat st {};
  // The status comes from the open descriptor, so it describes the very file that is read, even if
  // the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return platform::SysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return platform::Error(fmt::format("{} is not a regular file", path));
  // The one byte beyond the limit tells a file that is too long from one that just fits.
  char buf[kMaxPidFileBytes + 1];
  std::size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(fd.get(), buf + got, sizeof buf - got);
    // A read interrupted by a signal is tried again, keeping the bytes already gathered.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::SysError("read", path, errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxPidFileBytes) {
    return platform::Error(
        fmt::format("{} holds more than {} bytes, not a pid", path, kMaxPidFileBytes));
  }
  std::string_view text(buf, got);
  auto malformed = [&] {
    return platform::Error(
        fmt::format("{} does not hold a pid (a decimal and a newline): {:?}", path, text));
  };
  std::string_view t = text;
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  std::int64_t pid = 0;
  std::size_t digits = 0;
  while (digits < t.size() && IsDigit(t[digits])) {
    pid = pid * 10 + (t[digits] - '0');
    // pid 0 and negative ones would name process groups to kill(2).
    if (pid > std::numeric_limits<pid_t>::max()) return malformed();
    ++digits;
  }
  // "  1234\n" passes, while "1234" without its newline, "12 34\n" and "0\n" do not.
  if (digits == 0 || pid == 0 || t.substr(digits) != "\n") return malformed();
  return static_cast<pid_t>(pid);
}

platform::Error ProbeProcess(pid_t pid) {
  // Signal 0 delivers nothing and only checks the target. EPERM means the process exists but
  // belongs to a user this one may not signal, so it counts as running.
  if (::kill(pid, 0) == 0 || errno == EPERM) return {};
  if (errno == ESRCH) return platform::Error(fmt::format("no process has pid {}", pid));
  return platform::SysError("kill -0", std::to_string(pid), errno);
}

// Wants at least two dotted numbers, then optionally '-', '+' or '~' and a non-empty suffix:
// "3.8.1" and "3.9-RC1" pass, "3" and "3.8-" do not.
bool IsPostfixVersion(std::string_view v) {
  if (v.empty() || v.size() > kMaxVersionLength) return false;
  std::size_t i = 0;
  int parts = 0;
  for (;;) {
    std::size_t start = i;
    while (i < v.size() && IsDigit(v[i])) ++i;
    if (i == start) return false;
    ++parts;
    // A dot is consumed only when a digit follows. "3.8." therefore stops at its last dot, which
    // is then refused as a suffix mark.
    if (i == v.size() || v[i] != '.' || i + 1 == v.size() || !IsDigit(v[i + 1])) break;
    ++i;
  }
  if (parts < 2) return false;
  if (i == v.size()) return true;
  if (v[i] != '-' && v[i] != '+' && v[i] != '~') return false;
  std::string_view suffix = v.substr(i + 1);
  return !suffix.empty() && std::all_of(suffix.begin(), suffix.end(), IsSuffixChar);
}

// Finds postconf through main.cf's command_directory and asks it for its version. Every failure
// returns an empty string, and all but a missing postconf are logged.
std::string PostconfVersion(const std::string& main_cf) {
  std::string directory(kDefaultCommandDirectory);
  if (utils::FileExists(main_cf)) {
    platform::Result<std::string> text = utils::ReadFile(main_cf);
    std::optional<std::string> set;
    if (text.ok()) {
      set = utils::MainCfValue(text.value(), "command_directory");
    } else {
      // An unreadable main.cf is not fatal: the default directory stays in use.
      platform::log::PrintLine(fmt::format("postfix_info: {}; postconf taken from {}",
                                           text.error().message(), directory));
    }
    if (set) directory = *set;
  }
  // A relative or `$`-built value would be a guess at what Postfix runs.
  if (!directory.starts_with('/') || directory.find('$') != std::string::npos) {
    platform::log::PrintLine(fmt::format(
        "postfix_info: command_directory {:?} of {} is not a plain absolute path; postconf not run",
        directory, main_cf));
    return {};
  }
  std::string postconf = directory + (directory.ends_with('/') ? "" : "/") + "postconf";
  if (!utils::FileExists(postconf)) return {};
  // -d: the built-in value, which needs no readable main.cf.
  platform::Result<std::string> out = platform::process::RunProgram(
      {postconf, "-d", "-h", "mail_version"},
      {.max_output = kMaxPostconfOutput, .timeout = kPostconfTimeout});
  if (!out.ok()) {
    platform::log::PrintLine(fmt::format("postfix_info: {}", out.error().message()));
    return {};
  }
  std::string_view version = out.value();
  // Only one newline is removed, so further lines or trailing blanks make the version check fail.
  if (version.ends_with('\n')) version.remove_suffix(1);
  if (!IsPostfixVersion(version)) {
    platform::log::PrintLine(
        fmt::format("postfix_info: {} printed no version: {:?}", postconf, out.value()));
    return {};
  }
  return std::string(version);
}

std::string PostconfVersion() { return PostconfVersion(utils::kMainCf); }

MasterCollector::MasterCollector(std::string_view spool)
    : pid_file_(std::string(spool) + (spool.ends_with('/') ? "" : "/") + "pid/master.pid"),
      up_desc_(prom::NewDesc("postfix_master_up",
                             "1 while the Postfix master process named by the spool's "
                             "pid/master.pid runs.",
                             {}, {})),
      info_desc_(prom::NewDesc("postfix_info",
                               "The Postfix version, from the master's latest start line in the "
                               "mail log, else from postconf at start; always 1.",
                               {"version"}, {})) {}

// Text that is not a version is ignored, so the last good version stays.
void MasterCollector::SetVersion(std::string_view version) {
  if (!IsPostfixVersion(version)) return;
  platform::sync::MutexLock lock(mu_);
  version_.assign(version);
}

void MasterCollector::Collect(prom::MetricSink& sink) {
  platform::Result<pid_t> pid = ReadPidFile(pid_file_);
  // Either step can show the master down: no usable pid, or a pid that the probe does not confirm.
  platform::Error down = pid.ok() ? ProbeProcess(pid.value()) : pid.error();
  std::string why;
  // `why` stays empty while the master runs, so this one string holds both the state and its
  // reason.
  if (down)
    why = pid.ok() ? fmt::format("{}, named by {}", down.message(), pid_file_) : down.message();
  std::string version;
  bool changed = false;
  {
    platform::sync::MutexLock lock(mu_);
    version = version_;
    // True when the master goes down, comes back, or is down for a new reason. A restart under
    // another pid between two scrapes leaves `why` empty both times and is not logged.
    changed = why != last_down_;
    if (changed) last_down_ = why;
  }
  // Logging and sending happen after the lock is released, so a slow log or sink does not hold up
  // SetVersion.
  if (changed) {
    platform::log::PrintLineOnce(
        down ? fmt::format("postfix_master_up 0: {}", why)
             : fmt::format("postfix_master_up 1: the master runs as pid {}", pid.value()));
  }
  sink.Send(prom::MustNewConstMetric(up_desc_, prom::MetricType::kGauge, down ? 0 : 1));
  // Without a version the info metric is left out rather than sent with an empty label.
  if (!version.empty()) {
    sink.Send(prom::MustNewConstMetric(info_desc_, prom::MetricType::kGauge, 1, {version}));
  }
}

}  // namespace mailgauge::metrics
