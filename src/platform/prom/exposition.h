// The HTTP exposition handler: one scrape of a registry, in the format and
// compression the scraper negotiated.
//
//   static platform::prom::SharedRenders renders(2);
//   router.Handle("/metrics", [&registry](platform::http::ResponseWriter& w,
//                                         const platform::http::Request& r) {
//     platform::prom::ServeMetrics(registry, renders, w, r);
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

// The steps of a render. Tests swap in failing ones; a server whose collectors
// heed a due time gathers with one that hands it to them.
struct ExpositionSteps {
  std::function<platform::Result<std::vector<MetricFamily>>(const Registry&, Due)> gather =
      [](const Registry& registry, Due) { return registry.Gather(); };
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

// What the server knows of a scrape beyond its request: the group of scrapes
// it may share a render with, and when its gather must end. Each group may
// hold renders of its own, so a server names few of them.
struct ScrapeTerms {
  std::string group;
  Due due;
};

// The same reply, with the render shared through `renders` among the scrapes
// of `registry` in the same group that negotiated the same format and coding
// at the same time: they get one body, kept once in memory, gathered by the
// earliest due time among them. The lines the gather logs through
// platform::log::PrintLine are logged again for each scrape that shared the
// render without running it, as if it had gathered itself. Every call on one
// `renders` object passes the same steps.
void ServeMetrics(const Registry& registry, SharedRenders& renders, http::ResponseWriter& w,
                  const http::Request& r, const ScrapeTerms& terms = {},
                  const ExpositionSteps& steps = {});

}  // namespace platform::prom
