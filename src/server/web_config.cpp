/*
 * Declares the web configuration flag and loads the guard from the file it names; the command line
 * must be parsed before loading.
 */
#include "server/web_config.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/log/log.h"

namespace mailgauge::server {
namespace {

std::string& WebConfigFile() {
  static std::string path;
  return path;
}

}  // namespace

void DeclareWebConfigFlag(platform::flags::Parser& parser) {
  parser
      .String("web.config.file",
              "Path to a web configuration file: TLS, client certificates and basic auth",
              WebConfigFile())
      .CompletesFiles();
}

platform::Result<std::shared_ptr<platform::webconfig::Guard>> LoadWebConfig() {
  // Having no file is a success with a null guard, which setupHttpServer takes as plain HTTP.
  if (WebConfigFile().empty()) return std::shared_ptr<platform::webconfig::Guard>();
  return platform::webconfig::Guard::Load(
      WebConfigFile(), [](std::string_view line) { platform::log::Warn(std::string(line)); });
}

std::shared_ptr<platform::webconfig::Guard> LoadWebConfigOrExit(const std::string& program) {
  auto guard = LoadWebConfig();
  if (!guard.ok()) {
    // Server::parse calls this before setupLog has run, so the message goes straight to standard
    // error, and the process ends with status 1.
    std::fputs(fmt::format("{}: error: {}\n", program, guard.error().message()).c_str(), stderr);
    std::fflush(stderr);
    std::exit(1);
  }
  return std::move(guard).value();
}

}  // namespace mailgauge::server
