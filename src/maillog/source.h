// The thread that reads the mail log for the parser: the file the
// configuration names, followed like tail -F, or the systemd journal's mail
// facility. Changes of the source's state go to standard error as one line
// each and to the gauge postfix_maillog_source_up.
//
//   auto ingest = std::make_shared<maillog::Ingest>(config.MailLog.SyslogNames);
//   registry.Register(maillog::NewMailLogCollector(ingest));
//   auto source = maillog::Source::Start(config.MailLog, ingest);
//   ...
//   source.reset();  // stops the thread and waits for it (promptly)
//
// Thread-safe: the thread only writes into `ingest`, which scrapes read.
#pragma once

#include <memory>
#include <thread>

#include "exporter/config.h"
#include "maillog/ingest.h"

namespace mailgauge::maillog {

class Source {
 public:
  // `config` must be enabled.
  static std::unique_ptr<Source> Start(const exporter::MailLogConfig& config,
                                       std::shared_ptr<Ingest> ingest);
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  // Stops the thread and joins it.
  ~Source();

 private:
  Source() = default;
  std::jthread thread_;
};

}  // namespace mailgauge::maillog
