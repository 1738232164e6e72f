// The start-up check of a scrape URI.
#pragma once

#include <string_view>

#include "platform/error/error.h"

namespace mailgauge::utils {

// Success when `uri` parses as an HTTP request target (RFC 3986: an absolute
// URI, an absolute path or "*") and its scheme, in any letter case, is http
// or https. Fails with "invalid URI format: <parser's reason>" or
// "unsupported scheme: <lower-cased scheme>" (empty for a bare path). Only the
// syntax and the scheme are examined: no host is required and nothing is
// contacted.
platform::Error ValidateURI(std::string_view uri);

}  // namespace mailgauge::utils
