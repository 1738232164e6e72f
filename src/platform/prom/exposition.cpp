#include "platform/prom/exposition.h"

#include <string_view>

#include "platform/log/log.h"
#include "platform/prom/encoder.h"

namespace platform::prom {
namespace {

// Several fields of one name form a single comma-separated list.
std::string Joined(const http::Headers& headers, std::string_view name) {
  std::string out;
  for (std::string_view v : headers.Values(name)) {
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

void FailScrape(http::ResponseWriter& w, const platform::Error& err) {
  http::Fail(w, "An error has occurred while serving metrics:\n\n" + err.message(), 500);
}

}  // namespace

platform::Error EncodeFamilies(Format format, const std::vector<MetricFamily>& families,
                               std::string& out) {
  Encoder encoder(format);
  for (const MetricFamily& f : families) {
    if (platform::Error err = encoder.Append(out, f)) return err;
  }
  return {};
}

void ServeMetrics(const Registry& registry, http::ResponseWriter& w, const http::Request& r,
                  const ExpositionSteps& steps) {
  platform::Result<std::vector<MetricFamily>> families = registry.Gather();
  if (!families.ok()) {
    FailScrape(w, families.error());
    return;
  }
  Negotiated negotiated = NegotiateFormat(Joined(r.header, "Accept"));
  Encoding encoding = NegotiateEncoding(Joined(r.header, "Accept-Encoding"));

  std::string body;
  body.reserve(4096);
  platform::Error err = steps.encode(negotiated.format, families.value(), body);
  if (!err && encoding != Encoding::kIdentity) {
    std::string coded;
    err = steps.compress(encoding, body, coded);
    body.swap(coded);
  }
  if (err) {
    platform::log::Error("Failed to serve metrics", {{"error", err}});
    FailScrape(w, err);
    return;
  }

  w.Header().Set("Content-Type", ContentTypeHeader(negotiated));
  if (encoding != Encoding::kIdentity) w.Header().Set("Content-Encoding", EncodingName(encoding));
  w.WriteHeader(200);
  if (body.empty()) return;
  if (platform::Error write_err = w.Write(body)) {
    platform::log::Error("Failed to write metrics", {{"error", write_err}});
  }
}

}  // namespace platform::prom
