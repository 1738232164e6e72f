/*
 * Splits a request target into a path and a raw query. The form is chosen in order: "*", then an
 * authority for CONNECT, then a scheme, else a leading slash. An absolute target is cut down to
 * what follows its authority, so it and the origin form end in the same split at the first '?'.
 * Only the path is percent-decoded; the query stays as sent.
 */
#include "platform/http/target.h"

namespace platform::http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a path; false on a malformed escape.
bool Unescape(std::string_view in, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    // Both digits must lie inside the input. "%4" has size 2, so 0 + 2 >= 2 rejects it; "%41" has
    // size 3 and gives 4 * 16 + 1 = 65, 'A'.
    if (i + 2 >= in.size()) return false;
    const int hi = HexValue(in[i + 1]);
    const int lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

}  // namespace

bool ParseTarget(std::string_view method, std::string_view target, Request* req) {
  if (target == "*") {
    req->path = "*";
    return true;
  }
  if (method == "CONNECT" && (target.empty() || target.front() != '/')) {
    req->path.clear();
    return true;
  }
  std::string_view rest = target;
  if (rest.empty()) return false;
  if (rest.front() != '/') {
    // absolute form: scheme ":" ["//" authority] path
    std::size_t i = 0;
    if (!((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z'))) return false;
    while (i < rest.size() && rest[i] != ':') {
      const char c = rest[i];
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '+' || c == '-' || c == '.';
      if (!ok) return false;
      ++i;
    }
    if (i == rest.size()) return false;
    rest.remove_prefix(i + 1);
    if (rest.substr(0, 2) == "//") {
      rest.remove_prefix(2);
      const std::size_t end = rest.find_first_of("/?");
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    } else if (rest.empty() || rest.front() != '/') {
      // opaque form: no path
      const std::size_t q = rest.find('?');
      req->path.clear();
      req->raw_query = q == std::string_view::npos ? "" : std::string(rest.substr(q + 1));
      return true;
    }
  }
  const std::size_t q = rest.find('?');
  // Cut before decoding, so that an escaped "%3F" stays part of the path.
  std::string_view raw_path = rest.substr(0, q);
  if (q != std::string_view::npos) req->raw_query = std::string(rest.substr(q + 1));
  return Unescape(raw_path, &req->path);
}

}  // namespace platform::http
