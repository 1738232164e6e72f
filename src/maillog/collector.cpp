/*
 * Adapts an Ingest to the exporter's Metric interface: a scrape's Collect is passed straight on to
 * the Ingest, which the collector shares ownership of and so keeps alive.
 */
#include "maillog/ingest.h"

#include <utility>

namespace mailgauge::maillog {
namespace {

class MailLogCollector final : public exporter::Metric {
 public:
  explicit MailLogCollector(std::shared_ptr<Ingest> ingest) : ingest_(std::move(ingest)) {}
  void Collect(platform::prom::MetricSink& sink) override { ingest_->Collect(sink); }

 private:
  std::shared_ptr<Ingest> ingest_;
};

}  // namespace

std::shared_ptr<exporter::Metric> NewMailLogCollector(std::shared_ptr<Ingest> ingest) {
  return std::make_shared<MailLogCollector>(std::move(ingest));
}

}  // namespace mailgauge::maillog
