// Content negotiation for the exposition: the format and escaping scheme from
// "Accept", the compression from "Accept-Encoding".
//
//   Negotiated n = NegotiateFormat("application/openmetrics-text, */*;q=0.1");
//   n.format == Format::kText;  ContentTypeHeader(n) ==
//       "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"
//   NegotiateEncoding("zstd, gzip;q=0.5") == Encoding::kZstd
//
// Malformed parts of a header are skipped, never fatal. A header listing more
// than http::limits::kMaxAcceptElements elements gets the default (text,
// identity), and an element with more than kMaxAcceptParams parameters is
// skipped: negotiation takes a few KiB whatever the header. Pure functions;
// thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "platform/prom/format.h"

namespace platform::prom {

struct Negotiated {
  Format format = Format::kText;
  // "underscores" (the default), "allow-utf-8", "dots" or "values".
  std::string_view escaping = "underscores";
};

// Media ranges are tried by quality, then a concrete type before "*", then a
// concrete subtype before "*"; ranges of quality 0 are not acceptable. The
// first range that names a produced format decides; text otherwise. Each
// range tried, up to the deciding one, may set the escaping scheme.
Negotiated NegotiateFormat(std::string_view accept);

// The "Content-Type" value, escaping term included.
std::string ContentTypeHeader(const Negotiated& negotiated);

enum class Encoding { kIdentity, kGzip, kZstd };

// Offers identity, gzip and zstd in that order: the highest quality wins, on
// equal quality the earlier offer; "*" stands for any offer. Identity when
// nothing is acceptable.
Encoding NegotiateEncoding(std::string_view accept_encoding);

// "identity", "gzip" or "zstd".
std::string_view EncodingName(Encoding encoding);

}  // namespace platform::prom
