#include "platform/prom/prom.h"

#include <string_view>

#include "platform/prom/compress.h"
#include "platform/prom/encoder.h"
#include "platform/prom/negotiate.h"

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

}  // namespace

void ServeMetrics(const Registry& registry, http::ResponseWriter& w, const http::Request& r) {
  platform::Result<std::vector<MetricFamily>> families = registry.Gather();
  if (!families.ok()) {
    http::Fail(w, "An error has occurred while serving metrics:\n\n" + families.error().message(),
               500);
    return;
  }
  Negotiated negotiated = NegotiateFormat(Joined(r.header, "Accept"));
  Encoding encoding = NegotiateEncoding(Joined(r.header, "Accept-Encoding"));
  w.Header().Set("Content-Type", ContentTypeHeader(negotiated));
  if (encoding != Encoding::kIdentity) w.Header().Set("Content-Encoding", EncodingName(encoding));
  w.WriteHeader(200);

  // A failed family cuts the reply short after the ones before it.
  Encoder encoder(negotiated.format);
  std::string body;
  body.reserve(4096);
  for (const MetricFamily& f : families.value()) {
    if (encoder.Append(body, f)) break;
  }
  if (encoding == Encoding::kIdentity) {
    if (!body.empty()) (void)w.Write(body);
    return;
  }
  std::string coded;
  if (Compress(encoding, body, coded)) return;
  (void)w.Write(coded);
}

}  // namespace platform::prom
