#include "server/server.h"

#include "platform/prom/exposition.h"

namespace mailgauge::server {

void Server::Use(std::vector<HandlerFunc> steps) {
  for (HandlerFunc& step : steps) handlers.push_back(std::move(step));
}

void Server::ServeHTTP(platform::http::ResponseWriter& w, const platform::http::Request& r) {
  Request request{r, w, {}, handlers};
  for (const HandlerFunc& step : request.handlers) {
    step(request);
    if (request.Error) return;
  }
  // Left to the process: requests still running past the stop deadline use it.
  static auto& renders = *new platform::prom::SharedRenders(platform::http::limits::kMaxRenders);
  platform::prom::ServeMetrics(*promReg, renders, w, r);
}

void Request::Fail(int code) {
  ResponseWriter.Header().Set("Content-Type", "text/html");
  ResponseWriter.WriteHeader(code);
  (void)ResponseWriter.Write(Error.message());
}

}  // namespace mailgauge::server
