// Request-target parsing: the path and query a handler sees. Pure functions.
//
//   Request r;
//   ParseTarget("GET", "/a%20b?x=1", &r);  // r.path "/a b", r.raw_query "x=1"
#pragma once

#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace platform::http {

// Fills `req->path` and `req->raw_query` from the target: origin form
// "/p?q", absolute form "scheme://host/p?q", "*", or (for CONNECT) an
// authority. False when the target is not a request URI.
bool ParseTarget(std::string_view method, std::string_view target, Request* req);

}  // namespace platform::http
