#include "maillog/ingest.h"

#include <utility>

#include "maillog/counters.h"

namespace mailgauge::maillog {
namespace {

namespace prom = platform::prom;

class MailLogCollector final : public exporter::Metric {
 public:
  explicit MailLogCollector(std::shared_ptr<Ingest> ingest) : ingest_(std::move(ingest)) {}

  void Collect(prom::MetricSink& sink) override {
    const Counters& c = ingest_->counters();
    for (const auto& [service, n] : c.Lines())
      sink.Send(prom::MustNewConstMetric(lines_, prom::MetricType::kCounter, static_cast<double>(n),
                                         {service}));
    for (const auto& [service, n] : c.Unrecognised())
      sink.Send(prom::MustNewConstMetric(unrecognised_, prom::MetricType::kCounter,
                                         static_cast<double>(n), {service}));
    sink.Send(prom::MustNewConstMetric(up_, prom::MetricType::kGauge, c.SourceUp() ? 1 : 0));
    sink.Send(prom::MustNewConstMetric(read_errors_, prom::MetricType::kCounter,
                                       static_cast<double>(c.ReadErrors())));
  }

 private:
  std::shared_ptr<Ingest> ingest_;
  std::shared_ptr<const prom::Desc> lines_ = prom::NewDesc(
      "postfix_log_lines_total", "Lines of the mail log by service.", {"service"}, {});
  std::shared_ptr<const prom::Desc> unrecognised_ = prom::NewDesc(
      "postfix_log_unrecognised_lines_total",
      "Lines of the mail log that no handler understood, by service.", {"service"}, {});
  std::shared_ptr<const prom::Desc> up_ = prom::NewDesc(
      "postfix_maillog_source_up", "1 while the mail log source can be read.", {}, {});
  std::shared_ptr<const prom::Desc> read_errors_ = prom::NewDesc(
      "postfix_maillog_read_errors_total", "Failed reads of the mail log source.", {}, {});
};

}  // namespace

std::shared_ptr<exporter::Metric> NewMailLogCollector(std::shared_ptr<Ingest> ingest) {
  return std::make_shared<MailLogCollector>(std::move(ingest));
}

}  // namespace mailgauge::maillog
