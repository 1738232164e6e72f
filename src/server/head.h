// The icon at "/favicon.ico": a 32x32 ICO drawn by tools/favicon at build
// time and embedded in the program.
//
//   router.Handle("/favicon.ico", [icon = favicon{EmbeddedFavicon()}](auto& w, auto& r) {
//     icon.ServeHTTP(w, r);
//   });
#pragma once

#include <string_view>

#include "platform/http/http.h"

namespace mailgauge::server {

// The embedded ICO file, 4286 bytes, valid for the life of the process.
std::string_view EmbeddedFavicon();

// Thread-safe: it only reads bytes fixed before serving.
struct favicon {
  std::string_view body;

  // The icon for every path and method.
  void ServeHTTP(platform::http::ResponseWriter& w, const platform::http::Request& r) const;
};

}  // namespace mailgauge::server
