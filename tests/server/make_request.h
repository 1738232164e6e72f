// A request as the router hands it to a handler, for handler tests.
#pragma once

#include <string>

#include "platform/http/http.h"

namespace testsupport {

inline platform::http::Request MakeRequest(std::string method, std::string path) {
  platform::http::Request r;
  r.method = std::move(method);
  r.target = path;
  r.path = std::move(path);
  return r;
}

}  // namespace testsupport
