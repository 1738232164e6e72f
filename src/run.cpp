#include "run.h"

#include <thread>

#include <fmt/format.h>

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
}  // namespace

void Initialize(int argc, const char* const* argv) {
  platform::flags::SetProcessArguments(argc, argv);
  // The order of the usage listing: the parser's own help flag comes first.
  platform::flags::Parser& flags = platform::flags::CommandLine();
  flags.SetDescription("A Prometheus exporter of the Postfix mail queues.");
  config::DeclareFlags(flags);
  exporter::DeclareFlags(flags);
  server::DeclareRateLimitFlags(flags);
  server::DeclareWebConfigFlag(flags);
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
