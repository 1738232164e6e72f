// Feeds arbitrary bytes, as an "Accept" and as an "Accept-Encoding" value, to
// the exposition's negotiation. Beyond crashes and sanitizer findings it
// checks that the outcome is one the header asked for: a protocol-buffer
// format only when the header names it, a compression only when the header
// names it or "*", and a Content-Type that stays one header line.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/prom/negotiate.h"

namespace {

namespace prom = platform::prom;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool Names(const std::string& lower, std::string_view what) {
  return lower.find(what) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view header(reinterpret_cast<const char*>(data), size);
  std::string lower = Lower(header);

  prom::Negotiated n = prom::NegotiateFormat(header);
  constexpr std::array<std::string_view, 4> kEscapings = {"underscores", "allow-utf-8", "dots",
                                                          "values"};
  if (std::find(kEscapings.begin(), kEscapings.end(), n.escaping) == kEscapings.end()) {
    std::abort();
  }
  if (n.escaping != "underscores" && !Names(lower, n.escaping)) std::abort();
  if (n.format != prom::Format::kText && !Names(lower, "vnd.google.protobuf")) std::abort();
  std::string content_type = prom::ContentTypeHeader(n);
  if (content_type.find_first_of("\r\n") != std::string::npos) std::abort();

  prom::Encoding e = prom::NegotiateEncoding(header);
  std::string_view name = prom::EncodingName(e);
  if (e != prom::Encoding::kIdentity && !Names(lower, name) && !Names(lower, "*")) std::abort();
  if (name != "identity" && name != "gzip" && name != "zstd") std::abort();
  return 0;
}
