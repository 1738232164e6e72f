// The HTTP exposition handler: one scrape of a registry, in the format and
// compression the scraper negotiated.
//
//   router.Handle("/metrics", [&registry](platform::http::ResponseWriter& w,
//                                         const platform::http::Request& r) {
//     platform::prom::ServeMetrics(registry, w, r);
//   });
//
// Thread-safe: every call keeps its own state.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/http/http.h"
#include "platform/prom/compress.h"
#include "platform/prom/format.h"
#include "platform/prom/negotiate.h"
#include "platform/prom/prom.h"
#include "platform/prom/shared_render.h"

namespace platform::prom {

// Appends every family to `out` in `format`, in order; stops at the first
// failure.
platform::Error EncodeFamilies(Format format, const std::vector<MetricFamily>& families,
                               std::string& out);

// The steps after the gather that can fail. Tests swap in failing ones.
struct ExpositionSteps {
  std::function<platform::Error(Format, const std::vector<MetricFamily>&, std::string&)> encode =
      EncodeFamilies;
  std::function<platform::Error(Encoding, std::string_view, std::string&)> compress = Compress;
};

// Serves one scrape of `registry` whatever the method: gathers, negotiates
// format and compression, encodes and compresses the whole body, and only then
// chooses the status. A failed gather, encoding or compression is answered with
// status 500 and the error text, never with a cut or empty 200; the latter two
// are also logged at error level through the process logger. Names are always
// classic Prometheus names, so the negotiated escaping scheme shows only in
// "Content-Type".
void ServeMetrics(const Registry& registry, http::ResponseWriter& w, const http::Request& r,
                  const ExpositionSteps& steps = {});

// The same reply, with the render shared through `renders` among the scrapes
// of `registry` that negotiated the same format and coding at the same time:
// they get one body, kept once in memory. Every call on one `renders` object
// passes the same steps.
void ServeMetrics(const Registry& registry, SharedRenders& renders, http::ResponseWriter& w,
                  const http::Request& r, const ExpositionSteps& steps = {});

}  // namespace platform::prom
