#include "run.h"

#include <thread>

#include <fmt/format.h>

#include "check_config.h"
#include "config/config.h"
#include "exporter/config.h"
#include "exporter/registry.h"
#include "logger/logger.h"
#include "maillog/source.h"
#include "metrics/master.h"
#include "metrics/postfix.h"
#include "platform/flags/flags.h"
#include "platform/log/log.h"
#include "server/ratelimit_flags.h"
#include "server/server.h"
#include "server/web_config.h"

namespace mailgauge {
namespace log = platform::log;

namespace {
// Whether Postfix itself runs, and its version: with the queue section or the
// mail log, as their families are; nothing at all with neither.
std::shared_ptr<metrics::MasterCollector> StartMasterProbe(const exporter::Config& config) {
  if (!config.QueuesGiven && !config.MailLog.Enabled()) return nullptr;
  auto master = std::make_shared<metrics::MasterCollector>(config.Queues.Spool());
  master->SetVersion(metrics::PostconfVersion());
  exporter::collectorRegistry().Register(master);
  return master;
}

// The opt-in mail log: its collector and the thread that reads it. Nothing at
// all when the configuration has no maillog section.
std::unique_ptr<maillog::Source> StartMailLog(const exporter::MailLogConfig& config,
                                              std::shared_ptr<metrics::MasterCollector> master) {
  if (!config.Enabled()) return nullptr;
  auto ingest = std::make_shared<maillog::Ingest>(config.SyslogNames, config.Top);
  // A restarted master may be a newer Postfix than postconf said at start.
  ingest->OnMasterStart(
      [master = std::move(master)](std::string_view version) { master->SetVersion(version); });
  exporter::collectorRegistry().Register(maillog::NewMailLogCollector(ingest));
  return maillog::Source::Start(config, std::move(ingest));
}
// What an operator looks up in `man mailgauge` beside the flags; README
// holds the values and the why.
void DescribeForTheManual(platform::flags::Parser& flags) {
  const std::string readme = "README (/usr/share/doc/mailgauge/README.md)";
  flags.AddManSection(
      {"CONFIGURATION",
       {{"",
         "The file named by --config is YAML. A key left out keeps its built-in default, and "
         "a malformed file or value is reported on standard error and replaced by the "
         "defaults; --check-config lists each such problem before a start. Each key's values "
         "are in " +
             readme + "."},
        {"address, port, metricsPath", "Where the metrics, health check and landing page listen."},
        {"log",
         "level, log_path, max_size (with a unit: 10MB, 64MiB), max_age: the log file and "
         "its rotation."},
        {"scrape_uri, insecure",
         "Read, as the flags of the same names are; the queues come "
         "from the spool whatever they say."},
        {"queues",
         "Opt-in queue insight: extra, message_age, spool_directory, domains (queues, "
         "top), defer_reasons, memo_max_bytes, watch, watch_reconcile."},
        {"maillog",
         "Opt-in mail flow from Postfix's log: path or journal, journal_directory, "
         "syslog_names, journal_check_writer, and top (window, size, sasl_users, "
         "clients, destinations, pseudonymise)."}}});
  flags.AddManSection(
      {"FILES",
       {{std::string(exporter::kDefaultConfigFile), "The configuration file read by default."},
        {"/var/spool/postfix",
         "The Postfix spool whose queues are measured (queues: "
         "spool_directory names another)."},
        {"/var/log/mailgauge/mailgauge.log",
         "The packaged service's log file (log: log_path), "
         "rotated to .1 to .4."}}});
  flags.AddManSection({"SIGNALS",
                       {{"SIGTERM, SIGINT",
                         "Stop gracefully: the listener closes, scrapes under way get a "
                         "second to finish, and the process exits with status 0."}}});
  flags.AddManSection(
      {"EXIT STATUS",
       {{"0", "Stopped by a signal, a help text printed, or --check-config found no problem."},
        {"1",
         "A malformed command line, a failed set-up (the log file cannot be opened, say), the "
         "listener failing (the address is taken), or a problem --check-config found; "
         "standard error says which."}}});
  flags.AddManSection({"SEE ALSO",
                       {{"", "postfix(1), postqueue(1), qshape(1), prometheus(1), and " + readme +
                                 " with docs/operating.md beside it."}}});
}
}  // namespace

void Initialize(int argc, const char* const* argv) {
  platform::flags::SetProcessArguments(argc, argv);
  // The order of the usage listing: the parser's own help flag comes first.
  platform::flags::Parser& flags = platform::flags::CommandLine();
  flags.SetDescription("A Prometheus exporter of the Postfix mail queues.");
  config::DeclareFlags(flags);
  exporter::DeclareFlags(flags);
  flags.Command("check-config",
                "Read the configuration file as the daemon would, list each problem with its line "
                "and key, print the configuration in force, and exit: 0 when there is none.",
                CheckConfig);
  server::DeclareRateLimitFlags(flags);
  server::DeclareWebConfigFlag(flags);
  DescribeForTheManual(flags);
  metrics::RegisterCollectors();
}

platform::Error Run(std::string name, std::string version) {
  logger::InitDefaultLog();
  // The server lives as long as the process: requests still running past the
  // stop deadline may use it until the entry ends the process.
  static std::unique_ptr<server::Server> s;
  s = server::Server::NewServer(std::move(name), std::move(version));
  s->PrintVersion();
  if (platform::Error err = s->SetUp()) {
    log::Error(fmt::format("SetUp error: {}", err.message()));
    return err;
  }
  std::unique_ptr<maillog::Source> mail_log =
      StartMailLog(s->CommonConfig.MailLog, StartMasterProbe(s->CommonConfig));
  std::jthread run_thread([] {
    if (platform::Error err = s->Run()) {
      log::Error(fmt::format("Run error: {}", err.message()));
      s->Error = err;  // ordered before the entry thread's read by the exit signal
    }
    s->Exit();
  });
  s->ExitSignal.wait();
  s->Stop();
  mail_log.reset();
  log::Info("Exit exporter server completed");
  run_thread.join();
  return s->Error;
}

}  // namespace mailgauge
