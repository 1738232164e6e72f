#include "server/server.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/log/log.h"

namespace mailgauge::server {

namespace {

struct healthzResponse {
  std::string Status;
  std::string Message;
};

// Keys in field order, "<", ">" and "&" escaped so that the body is safe to
// embed in HTML, and a line break after the value. Throws
// nlohmann::json::exception on text that is not UTF-8.
std::string Encode(const healthzResponse& response) {
  nlohmann::ordered_json json;
  json["status"] = response.Status;
  json["message"] = response.Message;
  std::string out;
  // Outside strings JSON has none of these characters, so every one found
  // belongs to a string value.
  for (char c : json.dump()) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  out += '\n';
  return out;
}

}  // namespace

void Server::healthzHandler(platform::http::ResponseWriter& w,
                            const platform::http::Request& r) const {
  w.Header().Set("Content-Type", "application/json");
  std::string body;
  try {
    body = Encode({"ok", fmt::format("{} is running normally.", Name)});
  } catch (const nlohmann::json::exception& e) {
    platform::log::Error(
        "Failed to encode healthz response",
        {{"method", r.method}, {"path", r.path}, {"error", platform::Error(e.what())}});
    platform::http::Fail(w, "Internal Server Error", 500);
    return;
  }
  w.WriteHeader(200);
  if (platform::Error err = w.Write(body)) {
    platform::log::Error("Failed to write healthz response to client",
                         {{"method", r.method}, {"path", r.path}, {"error", err}});
  }
}

}  // namespace mailgauge::server
