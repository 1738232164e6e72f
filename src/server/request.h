// The record handed through the middleware chain of the metrics path.
#pragma once

#include <functional>
#include <vector>

#include "platform/error/error.h"
#include "platform/http/http.h"

namespace mailgauge::server {

struct Request;

// One step of the chain. A step that ends the request sets `Error` and writes
// the reply itself.
using HandlerFunc = std::function<void(Request&)>;

// Made afresh for each request and owned by its connection thread.
struct Request {
  const platform::http::Request& HttpRequest;
  platform::http::ResponseWriter& ResponseWriter;
  platform::Error Error;
  const std::vector<HandlerFunc>& handlers;  // the server's list itself, not a copy

  // The error reply: Content-Type "text/html", `code`, and Error's text as the
  // whole body. The caller sets Error first.
  void Fail(int code);
};

}  // namespace mailgauge::server
