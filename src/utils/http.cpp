/*
 * Accepts or refuses a URI by its syntax and scheme. ParseRequestTarget turns the text into a
 * lower-cased scheme or an error that quotes the text; ValidateURI lets only http and https
 * through and wraps that error.
 */
#include "utils/http.h"

#include <uriparser/Uri.h>

#include <algorithm>
#include <cctype>
#include <string>

#include <fmt/format.h>

namespace mailgauge::utils {
namespace {

platform::Error ParseError(std::string_view uri, std::string_view reason) {
  return platform::Error(fmt::format("parse {:?}: {}", uri, reason));
}

// The lower-cased scheme, or the parser's complaint.
platform::Result<std::string> ParseRequestTarget(std::string_view uri) {
  if (uri.empty()) return ParseError(uri, "empty url");
  if (uri.front() == ':') return ParseError(uri, "missing protocol scheme");
  // The parser would take a control character as the end of the text.
  auto control = std::find_if(uri.begin(), uri.end(), [](char c) {
    // The cast keeps bytes above 0x7f from comparing as negative where char is signed.
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  if (control != uri.end()) return ParseError(uri, "invalid control character in URL");

  UriUriA parsed;
  const char* error_pos = nullptr;
  int rc = uriParseSingleUriExA(&parsed, uri.data(), uri.data() + uri.size(), &error_pos);
  if (rc != URI_SUCCESS) {
    if (rc == URI_ERROR_SYNTAX && error_pos != nullptr) {
      return ParseError(uri, fmt::format("invalid character at offset {}", error_pos - uri.data()));
    }
    return ParseError(uri, fmt::format("malformed URI (error {})", rc));
  }
  // Copied before the free, after which the parsed ranges are not to be used. A target without a
  // scheme leaves it empty.
  std::string scheme;
  if (parsed.scheme.first != nullptr) scheme.assign(parsed.scheme.first, parsed.scheme.afterLast);
  uriFreeUriMembersA(&parsed);
  // Without a scheme only an absolute path or "*" is a request target: "metrics" fails here, while
  // "/metrics" passes and is refused by ValidateURI for its empty scheme.
  if (scheme.empty() && uri.front() != '/' && uri != "*") {
    return ParseError(uri, "invalid URI for request");
  }
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme;
}

}  // namespace

platform::Error ValidateURI(std::string_view uri) {
  platform::Result<std::string> scheme = ParseRequestTarget(uri);
  if (!scheme.ok()) return platform::Error::Wrap("invalid URI format: ", scheme.error());
  // A default-constructed Error means success.
  if (scheme.value() == "http" || scheme.value() == "https") return {};
  return platform::Error(fmt::format("unsupported scheme: {}", scheme.value()));
}

}  // namespace mailgauge::utils
