/*
 * Creates the server and takes it through set-up, serving and shutdown. Run dereferences `server`,
 * so SetUp must have succeeded first, while Stop returns early without one. Exit only releases the
 * threads waiting on ExitSignal; calling Stop is left to the waiting side.
 */
#include "server/server.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "logger/output.h"
#include "platform/log/log.h"
#include "utils/signal.h"

namespace mailgauge::server {
namespace log = platform::log;

namespace {
constexpr std::string_view kFallbackVersion = "1.0.0";
constexpr auto kShutdownDeadline = std::chrono::seconds(1);
}  // namespace

std::unique_ptr<Server> Server::NewServer(std::string name, std::string version) {
  std::unique_ptr<Server> s(new Server());  // private constructor
  s->Name = std::move(name);
  s->Version = version.empty() ? std::string(kFallbackVersion) : std::move(version);
  s->CommonConfig = exporter::DefaultConfig();
  s->promReg = std::make_shared<platform::prom::Registry>();
  return s;
}

void Server::PrintVersion() const { log::Info(fmt::format("{} version: {}\n", Name, Version)); }

platform::Error Server::SetUp() {
  // Comes first because setupHttpServer reads the rate-limit flags and `webGuard`. The common
  // config must likewise be loaded before setupLog and setupHttpServer, which both read it.
  parse();
  (void)loadConfig();  // never fails: it falls back to the defaults itself
  if (platform::Error err = setupLog()) {
    log::Error(fmt::format("SetUp error: {}", err.message()));
    return err;
  }
  if (platform::Error err = setupHttpServer()) {
    log::Error(fmt::format("SetUp error: {}", err.message()));
    return err;
  }
  loadScrapeSettings();
  return {};
}

platform::Error Server::Run() {
  // Detached: the watcher waits for one signal and ends with the process.
  std::thread(utils::HandleSignals, [this] { Exit(); }).detach();
  log::Info(fmt::format("{} sucessfully setup. SetUp running.", Name));
  log::Info(fmt::format("Runing  {}", Name));
  platform::Error err = server->ListenAndServe();
  // A closed server is the expected end of serving, so it counts as success.
  if (err.Is(platform::http::Errc::kServerClosed)) return {};
  log::Error(fmt::format("ListenAndServe Error: {}\n", err.message()));
  return err;
}

void Server::Exit() {
  // A second count_down would take the latch below zero, which is undefined behaviour.
  std::call_once(callback, [this] { ExitSignal.count_down(); });
}

void Server::Stop() {
  log::Info("Stopping Server");
  logger::LogOutput("Shutting down server...");
  if (!server) return;
  auto deadline = std::chrono::steady_clock::now() + kShutdownDeadline;
  platform::Error err = server->Shutdown(deadline);
  if (!err) {
    log::Info("Server gracefully stopped");
  } else if (std::chrono::steady_clock::now() >= deadline) {
    // The clock tells a timeout from other failures: an error returned before the deadline is
    // logged as an error instead.
    log::Warn("Server shutdown timed out");
  } else {
    log::Error(fmt::format("Server Shutdown Error: {}", err.message()));
  }
}

}  // namespace mailgauge::server
