/*
 * Builds the HTTP side of the server: checks the metrics path, registers the routes, adds the
 * optional rate-limit step, puts the router behind the web guard if there is one, and creates the
 * HTTP server without starting it. Route handlers capture `this`, so the Server object must
 * outlive its serving. The `server` field is assigned only at the end, so an error return leaves
 * it untouched.
 */
#include "server/server.h"

#include <cstdio>

#include <fmt/format.h>

#include "exporter/registry.h"
#include "platform/log/log.h"
#include "server/head.h"
#include "server/landpage.h"
#include "server/ratelimit_flags.h"
#include "server/ratelimit_middleware.h"

namespace mailgauge::server {
namespace log = platform::log;
namespace http = platform::http;

platform::Error CheckMetricsPath(const std::string& path) {
  // The empty test must come first, since front() on an empty string is undefined.
  if (path.empty() || path.front() != '/' || path == "/healthz" || path == "/" ||
      path == "/favicon.ico" || http::CleanPath(path) != path) {
    return platform::Error(fmt::format(
        "invalid metrics path \"{}\": it must be a clean path beginning with \"/\" and differ "
        "from /healthz, / and /favicon.ico",
        path));
  }
  return {};
}

platform::Error Server::setupHttpServer() {
  exporter::collectorRegistry().Configure(CommonConfig);
  exporter::RegisterPrometheus(*promReg);

  // Must pass before any route is registered: a metrics path of "/" would claim the landing page's
  // pattern.
  if (platform::Error err = CheckMetricsPath(CommonConfig.MetricsPath)) {
    log::Error(err.message());
    return err;
  }
  // The check above leaves the four patterns distinct and well formed, so
  // the router accepts every one of them.
  auto router = std::make_shared<http::Router>();
  (void)router->Handle("/healthz", [this](http::ResponseWriter& w, const http::Request& r) {
    healthzHandler(w, r);
  });
  (void)router->Handle(
      CommonConfig.MetricsPath,
      [this](http::ResponseWriter& w, const http::Request& r) { ServeHTTP(w, r); });

  if (UseRateLimit()) {
    auto limiter = ratelimit::RateLimiter::NewRateLimiter(RateLimitInterval(), RateLimitSize());
    // Stays null when the limiter cannot be made. Ratelimit then returns a step that lets every
    // request through, so set-up goes on.
    std::shared_ptr<ratelimit::RateLimiter> shared;
    if (limiter.ok()) {
      shared = std::move(limiter).value();
    } else {
      log::Error(fmt::format("ratelimit middleware init error: {}", limiter.error().message()));
    }
    Use({Ratelimit(std::move(shared))});
  }

  std::string address = fmt::format("{}:{}", CommonConfig.Address, CommonConfig.Port);
  // Straight to standard output, not through the logger; a failed write is
  // ignored (stdio reports it without throwing, unlike fmt::print).
  std::fputs(fmt::format("Listening and serving {} on [{}://{}]\n", Name,
                         webGuard ? "https" : "http", address)
                 .c_str(),
             stdout);
  // Pushes the line out at once, because standard output is usually buffered when it goes to a
  // file or pipe.
  std::fflush(stdout);

  // Shares ownership of the router, so the landing page and icon routes added further down are
  // still reached through this handler.
  http::Handler routed = [router](http::ResponseWriter& w, const http::Request& r) {
    router->ServeHTTP(w, r);
  };
  http::ServerOptions options;
  if (webGuard) {
    // Every path, the landing page and the icon included, is behind it.
    routed = webGuard->Protect(std::move(routed), Name);
    // Asks the guard for the TLS context at each call, and the captured pointer keeps the guard
    // alive as long as the options.
    options.tls = [guard = webGuard] { return guard->TlsContext(); };
  }
  auto record = std::make_unique<http::Server>(address, std::move(routed), std::move(options));

  auto page = NewLandingPage(
      "", Name, {{CommonConfig.MetricsPath, "Metrics"}, {"/healthz", "Health Check"}}, Version);
  if (!page.ok()) {
    log::Error(fmt::format("Failed to create landing page: {}", page.error().message()));
    return page.error();
  }
  (void)router->Handle(
      "/", [landing = std::move(page).value()](http::ResponseWriter& w, const http::Request& r) {
        landing.ServeHTTP(w, r);
      });
  (void)router->Handle("/favicon.ico", [icon = favicon{EmbeddedFavicon()}](http::ResponseWriter& w,
                                                                           const http::Request& r) {
    icon.ServeHTTP(w, r);
  });

  server = std::move(record);
  log::Info(fmt::format("Server is running on {}", address));
  return {};
}

}  // namespace mailgauge::server
