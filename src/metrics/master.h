// Is Postfix itself running, and which Postfix: postfix_master_up and
// postfix_info{version}.
//
//   auto master = std::make_shared<MasterCollector>("/var/spool/postfix");
//   master->SetVersion(PostconfVersion());   // once, at start
//   ingest->OnMasterStart([master](std::string_view v) { master->SetVersion(v); });
//   exporter::collectorRegistry().Register(master);
//
// The master is up while the pid its pid file in the spool names is a live
// process, which kill(pid, 0) tells without /proc (ProtectProc=invisible
// hides other users' processes there). Pid reuse is not detected.
//
// Thread-safe: scrapes and the mail-log thread share one collector.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "exporter/registry.h"
#include "platform/error/error.h"
#include "platform/prom/prom.h"
#include "platform/sync/mutex.h"

namespace mailgauge::metrics {

// Postfix pads the pid to a few dozen columns; anything longer is not one.
inline constexpr std::size_t kMaxPidFileBytes = 128;

// The pid of a pid file as Postfix writes it: blanks, a decimal from 1 to the
// largest pid_t, a newline, nothing more. Reads at most kMaxPidFileBytes + 1.
platform::Result<pid_t> ReadPidFile(const std::string& path);

// Whether `pid` is a live process: kill(pid, 0) succeeds or fails with EPERM
// (it exists, under another user). The error says why not.
platform::Error ProbeProcess(pid_t pid);

// A version as Postfix names itself ("3.7.11", "3.9-20231015"): digits, one
// or more ".digits", then an optional suffix of "-", "+" or "~" and letters,
// digits, ".", "_", "-", "+", "~"; at most kMaxVersionLength characters.
inline constexpr std::size_t kMaxVersionLength = 64;
bool IsPostfixVersion(std::string_view text);

// The mail_version of `postconf -d -h mail_version`, with postconf taken
// from the command_directory of `main_cf` (Postfix's default /usr/sbin when
// unset or main.cf is missing), never from PATH, which is the environment's
// to choose. Empty when postconf is absent (silently), or when main.cf, its
// command_directory or postconf fails (said in one log line). Bounded in
// size, output and time.
std::string PostconfVersion(const std::string& main_cf);
// The same with Postfix's own main.cf.
std::string PostconfVersion();

class MasterCollector final : public exporter::Metric {
 public:
  // `spool`: Postfix's queue_directory, which holds pid/master.pid.
  explicit MasterCollector(std::string_view spool);

  // The version postfix_info names from now on; text that is not a version
  // (IsPostfixVersion) is ignored.
  void SetVersion(std::string_view version);

  // postfix_master_up, and postfix_info once a version is known. Says in one
  // log line each time the master's state, or why it is down, changes.
  void Collect(platform::prom::MetricSink& sink) override;

  const std::string& PidFile() const { return pid_file_; }

 private:
  std::string pid_file_;
  std::shared_ptr<const platform::prom::Desc> up_desc_;
  std::shared_ptr<const platform::prom::Desc> info_desc_;
  mutable platform::sync::Mutex mu_;
  std::string version_ GUARDED_BY(mu_);
  // Why the master was down at the last scrape; empty while it was up.
  std::string last_down_ GUARDED_BY(mu_);
};

}  // namespace mailgauge::metrics
