// The service record and its lifecycle: construction, set-up, serving, the
// exit signal and the graceful stop.
//
//   auto s = Server::NewServer("mailgauge", "1.0.0");
//   if (auto err = s->SetUp()) return err;
//   std::jthread run([&] { if (auto e = s->Run()) s->Error = e; s->Exit(); });
//   s->ExitSignal.wait();
//   s->Stop();
//
// Fields are written on the entry thread before any other thread exists and
// only read afterwards; `Error` is written by the Run thread before it calls
// Exit and read by the entry thread after the exit signal.
#pragma once

#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/settings.h"
#include "exporter/config.h"
#include "platform/error/error.h"
#include "platform/http/http.h"
#include "platform/prom/prom.h"
#include "platform/webconfig/guard.h"
#include "server/request.h"

namespace mailgauge::server {

// The router cannot hold the four routes unless the metrics path is a path of
// its own, and it redirects every path that is not in clean form: set-up
// refuses such a path with this error.
platform::Error CheckMetricsPath(const std::string& path);

class Server {
 public:
  static std::unique_ptr<Server> NewServer(std::string name, std::string version);

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void PrintVersion() const;
  platform::Error SetUp();
  // Serves until the HTTP server is closed; starts the signal watcher first.
  platform::Error Run();
  // Closes the exit signal once; safe from any thread, any number of times.
  void Exit();
  // Graceful shutdown with a one-second deadline; reports only in the log.
  void Stop();

  // Appends middleware steps; set-up only.
  void Use(std::vector<HandlerFunc> steps);
  // The metrics path: the middleware chain, then the exposition.
  void ServeHTTP(platform::http::ResponseWriter& w, const platform::http::Request& r);
  void healthzHandler(platform::http::ResponseWriter& w, const platform::http::Request& r) const;

  std::string Name;
  std::string Version;
  exporter::Config CommonConfig;
  std::shared_ptr<platform::prom::Registry> promReg;
  std::vector<HandlerFunc> handlers;
  std::latch ExitSignal{1};  // closed (counted down) exactly once
  platform::Error Error;
  std::once_flag callback;
  config::Settings ExporterConfig;
  std::unique_ptr<platform::http::Server> server;
  // TLS and credentials from --web.config.file; null without it.
  std::shared_ptr<platform::webconfig::Guard> webGuard;

 private:
  Server() = default;

  // Ends the process itself on a bad command line or after help.
  void parse();
  platform::Error loadConfig();
  platform::Error setupLog();
  platform::Error setupHttpServer();
  // Decodes the scrape settings and applies the command-line scrape URI.
  void loadScrapeSettings();
};

}  // namespace mailgauge::server
