#include "server/server.h"

#include <cstdio>

#include <fmt/format.h>

#include "exporter/registry.h"
#include "platform/log/log.h"

namespace mailgauge::server {
namespace log = platform::log;
namespace http = platform::http;

namespace {

// The router cannot hold the four routes unless the metrics path is a path of
// its own.
platform::Error CheckMetricsPath(const std::string& path) {
  if (path.empty() || path.front() != '/' || path == "/healthz" || path == "/" ||
      path == "/favicon.ico") {
    return platform::Error(fmt::format(
        "invalid metrics path \"{}\": it must begin with \"/\" and differ from /healthz, / and "
        "/favicon.ico",
        path));
  }
  return {};
}

}  // namespace

platform::Error Server::setupHttpServer() {
  exporter::RegisterPrometheus(*promReg);

  if (platform::Error err = CheckMetricsPath(CommonConfig.MetricsPath)) {
    log::Error(err.message());
    return err;
  }
  auto router = std::make_shared<http::Router>();
  if (platform::Error err = router->Handle(
          CommonConfig.MetricsPath,
          [this](http::ResponseWriter& w, const http::Request& r) { ServeHTTP(w, r); })) {
    log::Error(err.message());
    return err;
  }

  std::string address = fmt::format("{}:{}", CommonConfig.Address, CommonConfig.Port);
  // Straight to standard output, not through the logger; a failed write is ignored.
  fmt::print(stdout, "Listening and serving {} on [{}://{}]\n", Name, "http", address);
  std::fflush(stdout);

  server = std::make_unique<http::Server>(
      address,
      [router](http::ResponseWriter& w, const http::Request& r) { router->ServeHTTP(w, r); });
  log::Info(fmt::format("Server is running on {}", address));
  return {};
}

}  // namespace mailgauge::server
