/*
 * Answers a metrics scrape over HTTP. Each ServeMetrics negotiates format and coding from the
 * request headers, obtains a Rendered result and hands it to Reply. Render does the gathering,
 * encoding and compressing without touching the response, so its result can serve several scrapes.
 * The shared variant obtains it through SharedRenders under a key; the other renders for itself.
 */
#include "platform/prom/exposition.h"

#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/log/line_logger.h"
#include "platform/log/log.h"
#include "platform/prom/encoder.h"

namespace platform::prom {
namespace {

// Several fields of one name form a single comma-separated list.
std::string Joined(const http::Headers& headers, std::string_view name) {
  std::string out;
  for (std::string_view v : headers.Values(name)) {
    // Two fields "a" and "b" give "a, b"; a missing header gives an empty string, which the
    // negotiation then receives.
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
  // One encoder serves the whole list. After a failure, the families already appended stay in
  // `out`, and the caller must discard them.
  Encoder encoder(format);
  for (const MetricFamily& f : families) {
    if (platform::Error err = encoder.Append(out, f)) return err;
  }
  return {};
}

namespace {

Rendered Render(const Registry& registry, const Negotiated& negotiated, Encoding encoding,
                const ExpositionSteps& steps, Due due) {
  // Collectors log failures on the gathering thread, whatever threads they
  // hand their work to.
  std::vector<std::string> lines;
  // The lambda limits the capture to the gather, so lines logged while encoding or compressing are
  // not recorded.
  platform::Result<std::vector<MetricFamily>> families = [&] {
    platform::log::LineCapture capture;
    platform::Result<std::vector<MetricFamily>> gathered = steps.gather(registry, due);
    lines = capture.Take();
    return gathered;
  }();
  // The flag marks a gather failure, which Reply answers without logging. The lines travel with
  // every outcome, failed or not.
  if (!families.ok()) return {families.error(), true, nullptr, std::move(lines)};
  std::string body;
  body.reserve(4096);
  platform::Error err = steps.encode(negotiated.format, families.value(), body);
  if (!err && encoding != Encoding::kIdentity) {
    std::string coded;
    err = steps.compress(encoding, body, coded);
    // Swapped even when compression failed; the error return below then discards the body.
    body.swap(coded);
  }
  if (err) return {err, false, nullptr, std::move(lines)};
  return {{}, false, std::make_shared<const std::string>(std::move(body)), std::move(lines)};
}

void Reply(http::ResponseWriter& w, const Negotiated& negotiated, Encoding encoding,
           const Rendered& rendered) {
  if (rendered.error) {
    if (!rendered.gather_failed) {
      platform::log::Error("Failed to serve metrics", {{"error", rendered.error}});
    }
    FailScrape(w, rendered.error);
    return;
  }
  // Headers have to be in place before WriteHeader sends the status.
  w.Header().Set("Content-Type", ContentTypeHeader(negotiated));
  if (encoding != Encoding::kIdentity) w.Header().Set("Content-Encoding", EncodingName(encoding));
  w.WriteHeader(200);
  // An empty body is possible with identity coding when there are no families; a gzip or zstd
  // stream of nothing still has bytes.
  if (rendered.body->empty()) return;
  // The status is already sent, so a failed write can only be logged.
  if (platform::Error write_err = w.WriteShared(rendered.body)) {
    platform::log::Error("Failed to write metrics", {{"error", write_err}});
  }
}

}  // namespace

void ServeMetrics(const Registry& registry, http::ResponseWriter& w, const http::Request& r,
                  const ExpositionSteps& steps) {
  const Negotiated negotiated = NegotiateFormat(Joined(r.header, "Accept"));
  const Encoding encoding = NegotiateEncoding(Joined(r.header, "Accept-Encoding"));
  Reply(w, negotiated, encoding, Render(registry, negotiated, encoding, steps, std::nullopt));
}

void ServeMetrics(const Registry& registry, SharedRenders& renders, http::ResponseWriter& w,
                  const http::Request& r, const ScrapeTerms& terms, const ExpositionSteps& steps) {
  const Negotiated negotiated = NegotiateFormat(Joined(r.header, "Accept"));
  const Encoding encoding = NegotiateEncoding(Joined(r.header, "Accept-Encoding"));
  // Holds everything that shapes the body, plus the group. Without the content type or coding, a
  // scraper could receive bytes that do not match its headers.
  const std::string key =
      fmt::format("{}|{}|{}|{}", static_cast<const void*>(&registry), ContentTypeHeader(negotiated),
                  EncodingName(encoding), terms.group);
  bool ran = false;
  // The callback captures locals by reference, so it may run only while this call to Next is in
  // progress. `ran` tells whether this scrape did the work itself or received another's result.
  const std::shared_ptr<const Rendered> rendered = renders.Next(key, terms.due, [&](Due due) {
    ran = true;
    return Render(registry, negotiated, encoding, steps, due);
  });
  if (!ran) {
    for (const std::string& line : rendered->lines) platform::log::PrintLine(line);
  }
  Reply(w, negotiated, encoding, *rendered);
}

}  // namespace platform::prom
