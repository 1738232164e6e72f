// Case-insensitive ASCII comparison of header names and tokens, as HTTP
// defines it. Internal to the HTTP server.
#pragma once

#include <string_view>

#include <boost/beast/core/string.hpp>

namespace platform::http {

// Beast's comparison; its string_view is Boost's, not std's.
inline bool EqualFold(std::string_view a, std::string_view b) {
  return boost::beast::iequals(boost::beast::string_view(a.data(), a.size()),
                               boost::beast::string_view(b.data(), b.size()));
}

}  // namespace platform::http
