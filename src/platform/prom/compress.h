// Content codings for exposition replies: gzip (zlib's default level, gzip
// wrapper) and zstd (its fastest level).
//
//   std::string out;
//   if (platform::Error err = Compress(Encoding::kGzip, body, out)) ...
//
// Deflate streams come from a process-wide pool and go back after each call;
// a zstd context is made per call. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/prom/negotiate.h"

namespace platform::prom {

// Appends `in`, coded as one complete stream, to `out`; identity appends `in`
// as it is. On failure `out` is left as it was.
platform::Error Compress(Encoding encoding, std::string_view in, std::string& out);

}  // namespace platform::prom
